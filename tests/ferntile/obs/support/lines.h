#pragma once
// What the OBS thread writes, collected for a test: protocol lines and
// standard-error lines, with waits that end on a match or a limit.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "obs/obs.h"

namespace fakeobs {

namespace obs = ferntile::obs;

class Lines {
 public:
  // Writes through this object's channel: it must outlive the thread.
  obs::Output output();

  std::vector<nlohmann::json> lines();
  std::vector<std::string> diags();

  // The first line from index `from` on that matches; `from` moves past it.
  std::optional<nlohmann::json> wait_line(const std::function<bool(const nlohmann::json&)>& match, std::size_t& from,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool wait_diag(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::size_t count();

 private:
  void add_line(nlohmann::json v);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> lines_;
  std::vector<std::string> diags_;
  kit::Channel channel_{[this](const std::string& line) {
    add_line(nlohmann::json::parse(line));
    return true;
  }};
};

// Matchers for the usual lines.
// An "ext-send" to `to` whose payload has this `kind`.
std::function<bool(const nlohmann::json&)> payload_kind(const std::string& to, const std::string& kind);
// A status push to "mobiles" for which `pred` holds.
std::function<bool(const nlohmann::json&)> status_where(std::function<bool(const nlohmann::json&)> pred);
std::function<bool(const nlohmann::json&)> api_reply(const nlohmann::json& req_id);

}  // namespace fakeobs
