/*
 * Sends toast messages through the host channel and writes prefixed error lines to standard error,
 * where a failed write is ignored.
 */
#include "base/output.h"

#include <unistd.h>

#include "rt/files.h"

namespace ferntile {

void send_toast(kit::Channel& out, std::string_view to, std::string_view text) {
  out.ext_send(to, Json{{"kind", "toast"}, {"text", text}});
}

void log_error(std::string_view text) {
  std::string line = "ferntile: ";
  line.append(text);
  line.push_back('\n');
  (void)rt::write_all(STDERR_FILENO, line);
}

}  // namespace ferntile
