#pragma once
// The picture routes: the MJPEG stream, the capture API, and the display and
// virtual-display API.

#include <cstdint>
#include <string_view>

#include "rt/error.h"
#include "rt/json.h"
#include "server/routes.h"
#include "vdisplay/macos_backend/vdisplay.h"

namespace server {

// Opens every picture's part (37 bytes); a picture's chunk closes it with
// "\r\n" and opens the next one.
inline constexpr std::string_view PART_HEADER = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
inline constexpr std::string_view PART_SEPARATOR = "\r\n--frame\r\nContent-Type: image/jpeg\r\n\r\n";
inline constexpr std::string_view STREAM_CONTENT_TYPE = "multipart/x-mixed-replace; boundary=frame";

// GET /stream: the captured screen as multipart JPEG until the access key changes.
rt::Task<Streamed> stream_handler(Ctx ctx);

// POST /api/capture/start (optional CaptureParams body), POST /api/capture/stop.
rt::Task<Response> capture_start_handler(Ctx ctx);
rt::Task<Response> capture_stop_handler(Ctx ctx);

// GET /api/displays, GET /api/vd/status, POST /api/vd/{create,resize,destroy,rotate}.
rt::Task<Response> displays_handler(Ctx ctx);
rt::Task<Response> vd_status_handler(Ctx ctx);
rt::Task<Response> vd_create_handler(Ctx ctx);
rt::Task<Response> vd_resize_handler(Ctx ctx);
rt::Task<Response> vd_destroy_handler(Ctx ctx);
rt::Task<Response> vd_rotate_handler(Ctx ctx);

// The reply of create and resize: the display as it now is with "ok": true,
// or the error's own message with the size and (kept to 1-240) rate that were
// asked for. Blocking; the caller holds the virtual display's lock.
rt::Json result_json(const rt::Result<void>& result, const vdisplay::macos_backend::VDisplay& vd, std::int32_t width,
                     std::int32_t height, std::uint32_t fps);

}  // namespace server
