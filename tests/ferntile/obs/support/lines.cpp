/*
 * Gathers, under one mutex, the JSON lines and diagnostic strings another thread writes, and lets
 * a test block until a wanted one arrives. Writes enter through the callbacks that output() hands
 * out, which append and then wake wait_line() and wait_diag(). The functions at the end build
 * predicates for wait_line().
 */
#include "ferntile/obs/support/lines.h"

namespace fakeobs {

void Lines::add_line(nlohmann::json v) {
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(v));
  cv_.notify_all();
}

obs::Output Lines::output() {
  obs::Output out;
  out.channel = &channel_;
  out.diag = [this](const std::string& s) {
    std::lock_guard lk(mu_);
    diags_.push_back(s);
    cv_.notify_all();
  };
  return out;
}

std::vector<nlohmann::json> Lines::lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<std::string> Lines::diags() {
  std::lock_guard lk(mu_);
  return diags_;
}

std::size_t Lines::count() {
  std::lock_guard lk(mu_);
  return lines_.size();
}

// `match` runs with the mutex held, so it must not call back into this object. `from` also moves
// past lines that did not match, so a later wait with the same index does not see them again.
std::optional<nlohmann::json> Lines::wait_line(const std::function<bool(const nlohmann::json&)>& match,
                                               std::size_t& from, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (; from < lines_.size(); ++from) {
      if (match(lines_[from])) {
        return lines_[from++];
      }
    }
    // A timeout gives up only when no line is left unread: one that came right at the limit is
    // still tried.
    if (cv_.wait_until(lk, end) == std::cv_status::timeout && from >= lines_.size()) {
      return std::nullopt;
    }
  }
}

bool Lines::wait_diag(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    for (const auto& d : diags_) {
      if (d == text) {
        return true;
      }
    }
    return false;
  });
}

std::function<bool(const nlohmann::json&)> payload_kind(const std::string& to, const std::string& kind) {
  return [to, kind](const nlohmann::json& l) {
    // value() throws on JSON that is not an object, so the payload's type is checked before its
    // kind.
    return l.value("type", "") == "ext-send" && l.value("to", "") == to && l.contains("payload") &&
           l["payload"].is_object() && l["payload"].value("kind", "") == kind;
  };
}

std::function<bool(const nlohmann::json&)> status_where(std::function<bool(const nlohmann::json&)> pred) {
  auto is_status = payload_kind("mobiles", "obs");
  return [is_status, pred](const nlohmann::json& l) { return is_status(l) && pred(l["payload"]); };
}

std::function<bool(const nlohmann::json&)> api_reply(const nlohmann::json& req_id) {
  return [req_id](const nlohmann::json& l) {
    return l.value("type", "") == "ext-api-response" && l.contains("reqId") && l["reqId"] == req_id;
  };
}

}  // namespace fakeobs
