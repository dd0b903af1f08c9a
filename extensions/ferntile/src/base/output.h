#pragma once
// The program's only ways to write: protocol lines on standard output, one
// whole line at a time under one lock (any thread may call these), and
// diagnostics on standard error, each line beginning "ferntile: ".

#include <cstdint>
#include <string>
#include <string_view>

#include "rt/json.h"

namespace ferntile {

using rt::Json;

// Writes the value as compact JSON and "\n" on standard output under the
// output lock. False when the write failed (the host closed the pipe).
bool write_line(const Json& value);

// {"type": "ext-send", "to": to, "payload": payload}. `to` is a phone id,
// "mobiles" or "host". The outcome of the write is not looked at.
void ext_send(std::string_view to, Json payload);

// {"kind": "toast", "text": text} to one target.
void send_toast(std::string_view to, std::string_view text);

// An "api" line into the host's own routes with the next request id (from 1).
// With `remember` the id is kept until its "api-response" is taken.
std::uint64_t host_api(std::string_view method, std::string_view path, Json body, bool remember);

// Removes a remembered request id; false when it was not pending.
bool take_pending_request(std::uint64_t id);

// {"type": "ext-api-response", "reqId", "status", "body"}: the answer to a
// forwarded call, written by whichever thread serves it.
bool write_api_response(const Json& req_id, int status, Json body);

// "ferntile: <text>" and a line break on standard error, in one write.
void log_error(std::string_view text);

}  // namespace ferntile
