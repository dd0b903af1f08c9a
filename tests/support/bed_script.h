#pragma once
// A test bed started by one of its scripts (scripts/x-display,
// scripts/gnome-session): the script runs in a process group of its own with
// a fresh folder for its files, says on its standard output when the bed is
// ready, and the whole group ends with the object. Also the environment a
// bed gives this process while it lives.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class BedScript {
 public:
  // Runs QM_SOURCE_DIR/scripts/`script` with the arguments `args` gives for
  // the bed's fresh folder (made from /tmp/`prefix`-XXXXXX), and reads its
  // standard output until `ready` holds for what it wrote or `limit` passes.
  // Throws std::runtime_error when the script cannot start, or names `what`
  // with the start of the folder's stderr.log when it never got ready.
  BedScript(const std::string& what, const std::string& prefix, const std::string& script,
            const std::function<std::vector<std::string>(const std::filesystem::path&)>& args,
            std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& ready);
  BedScript(BedScript&& o) noexcept;
  BedScript& operator=(BedScript&&) = delete;
  BedScript(const BedScript&) = delete;
  // SIGTERM to the group, SIGKILL after 5 s; the folder goes too.
  ~BedScript();

  // What the script wrote on its standard output up to being ready.
  const std::string& out() const { return out_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::string out_;
};

// Names set (a value) or unset (nothing) in this process's environment while
// the object lives; their old values come back at its end.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values);
  ScopedEnv(ScopedEnv&& o) noexcept : saved_(std::move(o.saved_)) { o.saved_.clear(); }
  ScopedEnv& operator=(ScopedEnv&&) = delete;
  ScopedEnv(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testsupport
