// GET /stream: the captured screen as a never-ending multipart response of
// JPEG pictures. The queue behind it holds one picture, so a slow client gets
// the newest picture when it can take one and never a backlog. A key
// regeneration ends the body; stopping capture only pauses it.

#include "capture/capture.h"
#include "server/auth.h"
#include "server/media_routes.h"

namespace server {

namespace {

struct StreamBody {
  rt::Receiver<capture::Jpeg> pictures;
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
  auto r = co_await (body->pictures.recv() || body->epoch.wait_changed());
  if (r.index() == 1) {
    co_return std::nullopt;  // the key changed, or can no longer change
  }
  auto picture = std::move(std::get<0>(r));
  if (!picture) {
    co_return std::nullopt;
  }
  const capture::Jpeg& jpeg = *picture;
  // The picture's bytes are shared with the capture, not copied.
  co_return Chunk{{asio::buffer(jpeg->data(), jpeg->size()), asio::buffer(PART_SEPARATOR.data(), PART_SEPARATOR.size())},
                  jpeg};
}

}  // namespace

rt::Task<Streamed> stream_handler(Ctx ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto body = std::make_shared<StreamBody>(
      StreamBody{ctx.state.capture.subscribe(ex), auth::key_epoch().subscribe(), false});
  Streamed s;
  s.head.result(http::status::ok);
  s.head.set(http::field::content_type, STREAM_CONTENT_TYPE);
  s.next = [body] { return next_chunk(body); };
  co_return s;
}

}  // namespace server
