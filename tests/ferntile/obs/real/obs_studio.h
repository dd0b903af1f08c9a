#pragma once
// A real OBS Studio (Debian's obs-studio, obs-websocket 5 built in) run by a
// test: a home folder prepared with its settings (no first-run wizard, the
// WebSocket server on a free port with a password, a 320x180 canvas at 10 fps,
// recordings into a temporary folder, a scene collection with two scenes, a
// colour source in both and a media source "Mic"), started under the test's X
// display. Run it inside a loopback-only network namespace: it looks for its
// update servers otherwise.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace obstest {

class ObsStudio {
 public:
  explicit ObsStudio(std::string password);
  ~ObsStudio();
  ObsStudio(const ObsStudio&) = delete;
  ObsStudio& operator=(const ObsStudio&) = delete;

  // Starts OBS and waits until its WebSocket port accepts (up to 30 s).
  // Throws when it cannot start or dies first.
  void start();
  // SIGKILL to OBS and everything it started; waits for it.
  void kill9();

  std::uint16_t port() const { return port_; }
  const std::string& password() const { return password_; }
  std::filesystem::path recordings() const { return dir_ / "recordings"; }
  // What OBS wrote on its standard output and error (for failure messages).
  std::string log() const;

 private:
  void prepare();
  std::filesystem::path dir_;
  std::string password_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace obstest
