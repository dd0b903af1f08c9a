/*
 * Builds the client's half of the handshake and its requests, and sorts what the server sends
 * back, as functions on JSON that keep no state between calls. The `d` of a Hello goes through
 * answer_hello, and a string that comes out belongs in identify_message. After that,
 * request_message and match_response are tied together only by the request id, so the caller must
 * pass the same id to both.
 */
#include "obs/protocol.h"

#include <openssl/evp.h>

#include <stdexcept>

#include <fmt/format.h>

#include "rt/base64.h"

namespace ferntile::obs {

namespace {

std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");  // only when OpenSSL itself is broken
  }
  // The digest is raw bytes and may contain zeros, so the length has to go along.
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace

std::optional<std::int64_t> op_of(const rt::Json& msg) {
  const rt::Json* op = rt::member(msg, "op");
  if (op == nullptr || !op->is_number_integer()) {
    return std::nullopt;
  }
  // A value above INT64_MAX would wrap to a negative number in the signed read below.
  if (op->is_number_unsigned() && op->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return op->get<std::int64_t>();
}

std::string auth_string(const std::string& password, const std::string& salt, const std::string& challenge) {
  // The second hash takes the Base64 text of the first digest, not its raw bytes.
  std::string secret = rt::base64_encode(sha256(password + salt));
  return rt::base64_encode(sha256(secret + challenge));
}

HelloAnswer answer_hello(const rt::Json& hello_d, const std::string& password) {
  const rt::Json* auth = rt::member(hello_d, "authentication");
  if (auth == nullptr || !auth->is_object()) {
    return std::monostate{};
  }
  // Kept apart from the case above: here the server does want authentication, and there is nothing
  // to compute it from.
  if (password.empty()) {
    return NoPasswordSet{};
  }
  const std::string* salt = rt::text_member(*auth, "salt");
  const std::string* challenge = rt::text_member(*auth, "challenge");
  return auth_string(password, salt != nullptr ? *salt : "", challenge != nullptr ? *challenge : "");
}

rt::Json identify_message(const std::optional<std::string>& authentication) {
  rt::Json d = {{"rpcVersion", 1}, {"eventSubscriptions", EVENT_SUBSCRIPTIONS}};
  if (authentication) {
    d["authentication"] = *authentication;
  }
  return {{"op", op::IDENTIFY}, {"d", std::move(d)}};
}

rt::Json request_message(const std::string& type, const std::string& id, const rt::Json& data) {
  // Data that is not an object, such as null, goes out as {}.
  return {{"op", op::REQUEST},
          {"d", {{"requestType", type}, {"requestId", id}, {"requestData", data.is_object() ? data : rt::Json::object()}}}};
}

Answer match_response(const rt::Json& msg, const std::string& id, const std::string& type) {
  // An op that is missing or not an integer gives nullopt, which compares unequal to the constant
  // and so ends here too.
  if (op_of(msg) != op::REQUEST_RESPONSE) {
    return NotTheAnswer{};
  }
  const rt::Json* d = rt::member(msg, "d");
  if (d == nullptr) {
    return NotTheAnswer{};
  }
  // Only a string equal to the id: a late answer to an earlier request, or one
  // whose id is the number 1, never completes this one.
  const std::string* rid = rt::text_member(*d, "requestId");
  if (rid == nullptr || *rid != id) {
    return NotTheAnswer{};
  }
  const rt::Json* status = rt::member(*d, "requestStatus");
  const rt::Json* result = status != nullptr ? rt::member(*status, "result") : nullptr;
  if (result != nullptr && result->is_boolean() && result->get<bool>()) {
    const rt::Json* data = rt::member(*d, "responseData");
    // Success without data is a JSON null, still distinct from Failed.
    return data != nullptr ? *data : rt::Json(nullptr);
  }
  // Reached for everything but a literal true, a missing `requestStatus` included.
  const std::string* comment = status != nullptr ? rt::text_member(*status, "comment") : nullptr;
  if (comment != nullptr) {
    return Failed{*comment};
  }
  return Failed{fmt::format("{} に失敗しました", type)};
}

}  // namespace ferntile::obs
