#pragma once
// The test's sound server behind an address that outlives it: the panel is
// given a socket path that links to the current server's socket, so a test
// can kill the server and start another one where the panel will find it
// again. And `pactl` against a server.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "pulse.h"
#include "support/xserver.h"

namespace fttest {

// `pactl <args>` with `env` (a server's env()); its output.
inline std::string pactl(const std::map<std::string, std::string>& env, const std::string& args) {
  std::string cmd;
  for (const auto& [k, v] : env) {
    cmd += k + "='" + v + "' ";
  }
  return testsupport::run_command(cmd + "pactl " + args);
}

class PulseLink {
 public:
  PulseLink() { start(); }
  // Kills the server (its sink goes with it).
  void stop() { server_.reset(); }
  // A new server behind the same address.
  void start() {
    server_ = std::make_unique<Pulse>();
    std::filesystem::remove(socket());
    std::filesystem::create_symlink(std::filesystem::path(server_->env().at("XDG_RUNTIME_DIR")) / "pulse" / "native", socket());
  }
  // For the panel: the address only.
  std::map<std::string, std::string> env() const { return {{"PULSE_SERVER", "unix:" + socket().string()}}; }
  std::string pactl(const std::string& args) const { return fttest::pactl(env(), args); }

 private:
  std::filesystem::path socket() const { return dir_.path / "native"; }
  TempDir dir_{"ft-pulse-link"};
  std::unique_ptr<Pulse> server_;
};

}  // namespace fttest
