#pragma once
// Messages of the OBS WebSocket protocol (version 5) that the client speaks,
// and the reading of the server's answers. No sockets here.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "rt/json.h"

namespace ferntile::obs {

namespace op {
inline constexpr int HELLO = 0;
inline constexpr int IDENTIFY = 1;
inline constexpr int IDENTIFIED = 2;
inline constexpr int EVENT = 5;
inline constexpr int REQUEST = 6;
inline constexpr int REQUEST_RESPONSE = 7;
}  // namespace op

// Scenes (4), Inputs (8), Outputs (64) and SceneItems (128).
inline constexpr int EVENT_SUBSCRIPTIONS = 204;

// Close code of a failed authentication.
inline constexpr std::uint16_t CLOSE_AUTHENTICATION_FAILED = 4009;

// The message's op when it is an integer.
std::optional<std::int64_t> op_of(const rt::Json& msg);

// secret = Base64(SHA-256(password + salt)); Base64(SHA-256(secret + challenge)).
std::string auth_string(const std::string& password, const std::string& salt, const std::string& challenge);

// What the Hello asks for: nothing, or the authentication string to send.
struct NoPasswordSet {};
using HelloAnswer = std::variant<std::monostate, std::string, NoPasswordSet>;
HelloAnswer answer_hello(const rt::Json& hello_d, const std::string& password);

rt::Json identify_message(const std::optional<std::string>& authentication);
rt::Json request_message(const std::string& type, const std::string& id, const rt::Json& data);

// A message read while request `id` of `type` waits: not its answer, its
// response data, or its failure text.
struct NotTheAnswer {};
struct Failed {
  std::string text;
};
using Answer = std::variant<NotTheAnswer, rt::Json, Failed>;
Answer match_response(const rt::Json& msg, const std::string& id, const std::string& type);

}  // namespace ferntile::obs
