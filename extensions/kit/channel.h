#pragma once
// An extension's side of the host's channel: the lines it writes, one whole
// line at a time under one lock (any thread may write), and the ids of its
// own API calls into the host with the ones whose answer it waits for.

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "ext/protocol/protocol.h"
#include "rt/json.h"

namespace kit {

using rt::Json;

class Channel {
 public:
  // Writes one line (no "\n"); false when the write failed.
  using Writer = std::function<bool(const std::string&)>;

  explicit Channel(Writer write) : write_(std::move(write)) {}
  // Writes to standard output.
  static Writer to_stdout();

  // The value as compact JSON, one line. False when the write failed (the
  // host closed the pipe).
  bool write_line(const Json& value);

  // {"type": "ext-send", "to": to, "payload": payload}: `to` is a phone id,
  // "mobiles" or "host". The outcome of the write is not looked at.
  void ext_send(std::string_view to, Json payload);

  // An "api" line into the host's own routes with the next request id (from
  // 1). With `remember` the id is kept until `take_pending` takes it.
  std::uint64_t host_api(std::string_view method, std::string_view path, Json body, bool remember);
  // The id of an "api-response", when it answers a remembered call: removes
  // it; false when it was not pending (or is no request number).
  bool take_pending(const Json& req_id);

  // {"type": "ext-api-response", "reqId", "status", "body"}: the answer to a
  // forwarded call.
  bool write_api_response(const Json& req_id, int status, Json body);

 private:
  Writer write_;
  std::mutex write_mu_;
  std::mutex ids_mu_;
  std::uint64_t last_id_ = 0;
  std::set<std::uint64_t> pending_;
};

}  // namespace kit
