#pragma once
// The real quillpad program as the host drives it: lines on its stdin, lines
// read back from its stdout, its own configuration folder.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rt/json.h"
#include "support/process.h"

namespace quillpadtest {

inline constexpr auto WAIT = std::chrono::seconds(10);

std::string quillpad_path();

class Quillpad {
 public:
  // Started with QUILLMAR_EXT_ID and `env` over this process's environment
  // (without the names in `unset`); "ext-registered" with `carried` is its
  // first line unless `carried` is discarded.
  explicit Quillpad(const testsupport::Env& env, rt::Json carried = nullptr,
                    const std::vector<std::string>& unset = {});

  void send(const rt::Json& line);
  void send_raw(const std::string& bytes);
  // A phone's "ext" message.
  void phone(const std::string& id, rt::Json msg);
  void button(const std::string& phone, const std::string& key, const std::string& phase, const std::string& mode,
              const std::string& keys);
  // An ext-api call; its answer.
  rt::Json api(const std::string& method, const std::string& path, const rt::Json& body = nullptr);
  // Waits until every line sent so far was handled (one answered call) and
  // gives the lines written meanwhile, the answer left out.
  std::vector<rt::Json> barrier();
  // Lines on stdout not taken yet.
  std::vector<rt::Json> take_lines();

  testsupport::Proc& proc() { return *proc_; }
  const std::string& err() const { return proc_->err(); }

 private:
  std::unique_ptr<testsupport::Proc> proc_;
  std::size_t read_ = 0;  // bytes of stdout already handed out
  int next_req_ = 1000;
};

}  // namespace quillpadtest
