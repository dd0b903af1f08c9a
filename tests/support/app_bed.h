#pragma once
// The application's route table over a hub bed (support/hub_bed.h), reached
// in-process the way an extension's API call reaches it, and, when asked, on
// a loopback port the way a page does.

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/router.h"
#include "support/hub_bed.h"

namespace testsupport {

class AppBed : public HubBed {
 public:
  // The hub's encoder probe answers "no" unless `options` says otherwise: the
  // routes under test do not need the real probe.
  AppBed() : AppBed(default_options()) {}
  explicit AppBed(Options options);
  ~AppBed();  // the sessions end first, then the server stops
  static Options default_options();

  // Serves the table on 127.0.0.1 and returns the port.
  std::uint16_t serve();
  // Cancels serving and waits for it to return (10 s); true when it did.
  bool stop_serving();

  // One API request in-process, from this machine, with the key.
  server::Response call(boost::beast::http::verb method, const std::string& target, std::string body = {},
                        std::string content_type = "application/json");
  static std::string current_key();

  std::shared_ptr<const server::RouteTable> table;
  std::uint16_t port = 0;

 private:
  std::optional<rt::Executor> strand_;
  std::shared_ptr<asio::cancellation_signal> cancel_;
  std::future<void> done_;
};

}  // namespace testsupport
