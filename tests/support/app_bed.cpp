/*
 * Builds the application's routes over the inherited hub bed and drives them either by direct call
 * or through a real listener. Both paths use the one table made in the constructor from the bed's
 * display, capture, hub and set-up. serve starts a task on a strand of its own and keeps a cancel
 * signal and a future; stop_serving fires the one and waits on the other. The destructor does this
 * before the base class shuts the runtime down.
 */
#include "support/app_bed.h"

#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "server/auth.h"
#include "server/http.h"
#include "server/table.h"

namespace testsupport {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

HubBed::Options AppBed::default_options() {
  Options o;
  o.seams.h264_available = [] { return false; };
  return o;
}

AppBed::AppBed(Options options) : HubBed(std::move(options)) {
  // The base class has already put its temporary home in place, so the key is created there and
  // call can read it back.
  server::auth::load_or_create_key();
  server::AppState state{vd, capture, hub, setup, 0};
  table = std::make_shared<const server::RouteTable>(server::app_routes(), state);
}

AppBed::~AppBed() {
  // Sessions end on their own first: stopping the server while one is still
  // closing would cancel its tasks from another strand.
  if (hub) {
    hub->live_connections.wait_for(0, 10s);
  }
  stop_serving();
}

std::uint16_t AppBed::serve() {
  auto acceptor = server::listen(runtime.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!acceptor) {
    throw std::runtime_error(acceptor.error().chain());
  }
  port = acceptor->local_endpoint().port();
  // The server's task and the emit in stop_serving share this strand, because a cancellation
  // signal is not thread-safe.
  strand_ = asio::make_strand(runtime.executor());
  cancel_ = std::make_shared<asio::cancellation_signal>();
  auto promise = std::make_shared<std::promise<void>>();
  done_ = promise->get_future();
  asio::co_spawn(*strand_, server::serve(std::move(*acceptor), table),
                 asio::bind_cancellation_slot(cancel_->slot(),
                                              [promise](std::exception_ptr, rt::Result<void>) { promise->set_value(); }));
  return port;
}

bool AppBed::stop_serving() {
  if (!cancel_ || !done_.valid()) {
    return true;
  }
  // The signal stays alive as long as the bed: the server's task holds its slot.
  asio::post(*strand_, [c = cancel_] { c->emit(asio::cancellation_type::terminal); });
  bool stopped = done_.wait_for(10s) == std::future_status::ready;
  // Dropping the future makes a later call, such as the destructor's, return true at once, even
  // after a timeout here.
  done_ = {};
  return stopped;
}

server::Response AppBed::call(http::verb method, const std::string& target, std::string body,
                              std::string content_type) {
  server::Request req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:3000");
  req.set("x-quillmar-key", current_key());
  if (!body.empty()) {
    req.set(http::field::content_type, content_type);
  }
  req.body() = std::move(body);
  req.prepare_payload();
  server::Peer peer(asio::ip::make_address("127.0.0.1"), 50000);
  return runtime.block_on(table->call(peer, std::move(req)));
}

std::string AppBed::current_key() { return server::auth::current_key(); }

}  // namespace testsupport
