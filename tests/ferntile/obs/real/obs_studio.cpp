/*
 * Runs a real OBS in a temporary home of its own. The constructor makes the directory, picks a
 * port and writes the settings; start() launches the program and returns once that port accepts a
 * connection. The process leads its own group, so kill9 and the destructor signal the group as a
 * whole. These share pid_, which is -1 once the process is reaped or could not be started.
 */
#include "obs_studio.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/process.h"

extern char** environ;

namespace obstest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// The error_code form of connect makes a refusal a plain false; the socket closes on return.
bool port_open(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// Each name is used inside the files and as a directory or file name, so both must agree; the
// scene JSON repeats it as a literal.
constexpr const char* PROFILE = "Quillmar";
constexpr const char* COLLECTION = "Quillmar";

}  // namespace

ObsStudio::ObsStudio(std::string password) : password_(std::move(password)) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/qm-obs-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  dir_ = tmpl;
  port_ = static_cast<std::uint16_t>(testsupport::free_port());
  // Comes last because the files written here contain both dir_ and port_.
  prepare();
}

ObsStudio::~ObsStudio() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    // Up to 50 waits of 100 ms, about 5 s, for an orderly end before the group is killed.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // Marks the process as reaped, so the pid is not signalled again after the system may have
        // reused it.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (pid_ > 0) {
      kill9();
    }
  }
  std::error_code ec;
  // The error_code form does not report a failed removal by throwing, which in a destructor would
  // end the test program.
  fs::remove_all(dir_, ec);
}

void ObsStudio::prepare() {
  const fs::path cfg = dir_ / "home" / ".config" / "obs-studio";
  fs::create_directories(recordings());
  std::ostringstream global;
  global << "[General]\nFirstRun=true\n\n"
         << "[Basic]\nProfile=" << PROFILE << "\nProfileDir=" << PROFILE << "\nSceneCollection=" << COLLECTION
         << "\nSceneCollectionFile=" << COLLECTION << "\n\n"
         << "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=" << port_
         << "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=" << password_ << "\n";
  write(cfg / "global.ini", global.str());
  write(cfg / "basic" / "profiles" / PROFILE / "basic.ini",
        std::string("[General]\nName=") + PROFILE +
            "\n\n[Video]\nBaseCX=320\nBaseCY=180\nOutputCX=320\nOutputCY=180\nFPSType=0\nFPSCommon=10\n\n"
            "[Output]\nMode=Simple\n\n[SimpleOutput]\nFilePath=" +
            recordings().string() + "\nRecFormat=mkv\nRecEncoder=x264\nRecQuality=Small\nStreamEncoder=x264\nVBitrate=300\n");
  // Scene items refer to sources by name, and their ids count within one scene: "Colour" is 1 in
  // both. Each id_counter equals the highest id used in its scene.
  write(cfg / "basic" / "scenes" / (std::string(COLLECTION) + ".json"), R"({
  "name": "Quillmar",
  "current_scene": "Scene A",
  "current_program_scene": "Scene A",
  "scene_order": [{"name": "Scene A"}, {"name": "Scene B"}],
  "sources": [
    {"id": "scene", "versioned_id": "scene", "name": "Scene A", "settings": {"id_counter": 2, "custom_size": false,
      "items": [{"name": "Colour", "id": 1, "visible": true, "locked": false},
                {"name": "Mic", "id": 2, "visible": true, "locked": false}]}},
    {"id": "scene", "versioned_id": "scene", "name": "Scene B", "settings": {"id_counter": 1, "custom_size": false,
      "items": [{"name": "Colour", "id": 1, "visible": true, "locked": false}]}},
    {"id": "color_source", "versioned_id": "color_source_v3", "name": "Colour",
      "settings": {"color": 4278190335, "width": 320, "height": 180}},
    {"id": "ffmpeg_source", "versioned_id": "ffmpeg_source", "name": "Mic",
      "settings": {"is_local_file": true, "local_file": ""}}
  ]
})");
}

void ObsStudio::start() {
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    // Its own home; OBS takes its settings from $HOME/.config without
    // XDG_CONFIG_HOME.
    if (name != "HOME" && name != "XDG_CONFIG_HOME") {
      env_s.push_back(kv);
    }
  }
  env_s.push_back("HOME=" + (dir_ / "home").string());
  // envp only points into env_s, so it is filled after the last push_back there; a later one could
  // move the strings. The same holds for argv and args.
  std::vector<char*> envp;
  for (auto& e : env_s) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> args{"obs", "--multi", "--minimize-to-tray", "--disable-updater",
                                "--disable-missing-files-check"};
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Opened for appending, so after a second start the log still holds the first run.
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "obs.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order added: output is opened first, then standard error joins it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 gives the child a new group numbered by its own pid, which is what kill with -pid_
  // relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  int rc = posix_spawnp(&pid_, "obs", &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // After a failed spawn the value in pid_ cannot be relied on, and the destructor must not
    // signal it.
    pid_ = -1;
    throw std::runtime_error("cannot start obs (is obs-studio installed?)");
  }
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    // Checked before the port, so an early end is reported with the log at once instead of after
    // 30 s.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("obs ended at start:\n" + log());
    }
    if (port_open(port_)) {
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  // pid_ stays set here, so the destructor still ends the process.
  throw std::runtime_error("obs did not listen within 30 s:\n" + log());
}

void ObsStudio::kill9() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Makes a second call, or the destructor after it, do nothing.
  pid_ = -1;
}

std::string ObsStudio::log() const {
  std::ifstream f(dir_ / "obs.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace obstest
