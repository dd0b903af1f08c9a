/*
 * Turns an error and its linked causes into text, on one line or as a report, and builds errors
 * from errno values with both the system's text and the code.
 */
#include "rt/error.h"

#include <cstring>

namespace rt {

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  // Starts at the cause, so the error's own message is left out; without a cause the list is
  // empty.
  for (const Error* e = cause.get(); e != nullptr; e = e->cause.get()) {
    out.push_back(e->message);
  }
  return out;
}

std::string Error::chain() const {
  std::string out = message;
  for (const auto& c : causes()) {
    out += ": ";
    out += c;
  }
  return out;
}

std::string Error::report() const {
  std::string out = message;
  auto list = causes();
  if (!list.empty()) {
    out += "\n\nCaused by:";
    for (const auto& c : list) {
      out += "\n    ";
      out += c;
    }
  }
  return out;
}

// ENOENT gives "No such file or directory (os error 2)" in the default locale.
std::string os_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

Error os_error(std::string what, int err) { return Error(std::move(what) + ": " + os_text(err), errno_code(err)); }

Error sys_error(int err) { return Error(os_text(err), errno_code(err)); }

}  // namespace rt
