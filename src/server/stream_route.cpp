// GET /stream: the captured screen as a never-ending multipart response of
// JPEG pictures. Each picture is taken when the one before has been received
// (the socket holds little more than the picture being sent, the link's queue
// no more than that picture), so a slow client or
// link gets the newest picture when it can take one and never a backlog. A key
// regeneration ends the body; stopping capture only pauses it.

#include "capture/capture.h"
#include "server/auth.h"
#include "server/media_routes.h"

namespace server {

namespace {

// What may wait unsent in the socket besides the picture being written: far
// less than one picture (150-250 KB at 1080p), enough to keep a link busy
// between two writes.
constexpr int UNSENT_LIMIT = 32 * 1024;

struct StreamBody {
  capture::Viewer pictures;
  rt::WatchReceiver<std::uint64_t> epoch;
  bool opened = false;
};

rt::Task<std::optional<Chunk>> next_chunk(std::shared_ptr<StreamBody> body) {
  using namespace asio::experimental::awaitable_operators;
  if (body->epoch.has_changed() || body->epoch.is_closed()) {
    co_return std::nullopt;
  }
  if (!body->opened) {
    body->opened = true;
    co_return Chunk{{asio::buffer(PART_HEADER.data(), PART_HEADER.size())}, nullptr};
  }
  for (;;) {
    auto r = co_await (body->pictures.wait_picture() || body->epoch.wait_changed());
    if (r.index() == 1 || !std::get<0>(r)) {
      co_return std::nullopt;  // the key changed or can no longer change, or the capture is gone
    }
    // Taken only now that the previous picture has left: the newest there is.
    capture::Jpeg jpeg = body->pictures.take();
    if (!jpeg || jpeg->empty()) {
      continue;  // capture stopped: the response stays open
    }
    // The picture's bytes are shared with the capture, not copied.
    co_return Chunk{
        {asio::buffer(jpeg->data(), jpeg->size()), asio::buffer(PART_SEPARATOR.data(), PART_SEPARATOR.size())}, jpeg};
  }
}

}  // namespace

rt::Task<Streamed> stream_handler(Ctx ctx) {
  auto body = std::make_shared<StreamBody>(StreamBody{ctx.state.capture.subscribe(), auth::key_epoch().subscribe(), false});
  Streamed s;
  s.head.result(http::status::ok);
  s.head.set(http::field::content_type, STREAM_CONTENT_TYPE);
  s.next = [body] { return next_chunk(body); };
  s.unsent_limit = UNSENT_LIMIT;
  s.unacked_limit = UNSENT_LIMIT;
  co_return s;
}

}  // namespace server
