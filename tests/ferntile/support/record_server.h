#pragma once
// The loopback HTTP server of support/record_server.py: the requests it got,
// as the panel's curl sent them.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace fttest {

class RecordServer {
 public:
  RecordServer();
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The requests received so far, waiting up to `limit` until there are `n`.
  std::vector<nlohmann::json> requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  std::unique_ptr<testsupport::Proc> proc_;
  int port_ = 0;
};

}  // namespace fttest
