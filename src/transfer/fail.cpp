/*
 * Logs the whole failure but returns only the message, so callers inspect the system error
 * beforehand.
 */
#include "transfer/fail.h"

#include "rt/logging.h"

namespace transfer {

rt::Error fail(std::string_view message, const std::filesystem::path& path, const rt::Error& system_error) {
  qlog::warn(TARGET, "{}（{}）: {:#}", message, path.string(), system_error);
  return rt::Error(std::string(message));
}

}  // namespace transfer
