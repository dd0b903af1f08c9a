#include "record_server.h"

#include <sstream>
#include <stdexcept>

namespace fttest {

RecordServer::RecordServer() {
  const char* dir = std::getenv("FT_SUPPORT_DIR");
  if (dir == nullptr) {
    throw std::runtime_error("FT_SUPPORT_DIR is not set");
  }
  // Debian's interpreter: the first python3 on PATH may be a private build.
  proc_ = std::make_unique<testsupport::Proc>(
      std::vector<std::string>{"/usr/bin/python3", std::string(dir) + "/record_server.py"}, testsupport::Env{});
  if (!proc_->wait_for_stdout("\n", std::chrono::seconds(10))) {
    throw std::runtime_error("record server did not start: " + proc_->err());
  }
  std::istringstream first(proc_->out());
  std::string word;
  first >> word >> port_;
}

std::vector<nlohmann::json> RecordServer::requests(std::size_t n, std::chrono::milliseconds limit) {
  auto parse = [&] {
    std::vector<nlohmann::json> out;
    const std::string& text = proc_->out();
    std::size_t at = text.find('\n') + 1;  // after PORT
    // Whole lines only: a long record may still be on its way.
    for (auto nl = text.find('\n', at); nl != std::string::npos; at = nl + 1, nl = text.find('\n', at)) {
      out.push_back(nlohmann::json::parse(text.substr(at, nl - at)));
    }
    return out;
  };
  auto end = std::chrono::steady_clock::now() + limit;
  auto got = parse();
  while (got.size() < n && std::chrono::steady_clock::now() < end) {
    proc_->wait_for_stdout("\x01never", std::chrono::milliseconds(50));
    got = parse();
  }
  return got;
}

}  // namespace fttest
