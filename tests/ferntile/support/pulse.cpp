#include "pulse.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/xserver.h"

namespace fttest {

namespace fs = std::filesystem;

Pulse::Pulse() {
  server_ = std::make_unique<testsupport::Proc>(
      std::vector<std::string>{"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                               "--load=module-null-sink sink_name=vsink",
                               "--load=module-native-protocol-unix auth-anonymous=1"},
      testsupport::Env{{"XDG_RUNTIME_DIR", runtime_.path.string()}, {"HOME", runtime_.path.string()}});
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int rc = 1;
    testsupport::run_command(with_env("pactl info >/dev/null 2>&1"), &rc);
    if (rc == 0) {
      break;
    }
    if (std::chrono::steady_clock::now() > end || !server_->running()) {
      throw std::runtime_error("pulseaudio did not start: " + server_->err());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::map<std::string, std::string> Pulse::env() const {
  return {{"XDG_RUNTIME_DIR", runtime_.path.string()}};
}

std::string Pulse::with_env(const std::string& cmd) const {
  return "XDG_RUNTIME_DIR='" + runtime_.path.string() + "' HOME='" + runtime_.path.string() + "' " + cmd;
}

std::vector<Stream> Pulse::streams() const {
  auto out = testsupport::run_command(with_env("pactl -f json list sink-inputs"));
  auto list = Json::parse(out, nullptr, false);
  std::vector<Stream> streams;
  if (!list.is_array()) {
    return streams;
  }
  for (const auto& s : list) {
    Stream st;
    st.pid = std::stoi(s["properties"].value("application.process.id", "0"));
    st.volume = s["volume"].begin().value()["value"].get<unsigned>();
    streams.push_back(st);
  }
  return streams;
}

std::vector<Stream> Pulse::wait_streams(const std::function<bool(const std::vector<Stream>&)>& ok,
                                        std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  auto s = streams();
  while (!ok(s) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    s = streams();
  }
  return s;
}

double Pulse::monitor_rms(int seconds) const {
  auto file = runtime_.path / "monitor.raw";
  testsupport::run_command(with_env("timeout " + std::to_string(seconds) +
                                    " parec -d vsink.monitor --raw --format=s16le --channels=1 --rate=8000 > '" +
                                    file.string() + "'"));
  auto bytes = read_file(file);
  double sum = 0;
  std::size_t n = bytes.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) | (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    sum += static_cast<double>(v) * v;
  }
  return n == 0 ? 0 : std::sqrt(sum / static_cast<double>(n));
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z') {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

}  // namespace fttest
