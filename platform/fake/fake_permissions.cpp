/*
 * Answers permission queries from a script and records requests. A request always returns false
 * and leaves the answer unchanged; only the test can change it.
 */
#include "platform/fake/permissions.h"

namespace platform::fake {

PermissionScript& permission_script() {
  static PermissionScript s;
  return s;
}

}  // namespace platform::fake

namespace platform {

PermissionState permissions() {
  auto& s = fake::permission_script();
  std::lock_guard lk(s.mu);
  return s.answer;
}

bool request_permission(std::string_view which) {
  auto& s = fake::permission_script();
  std::lock_guard lk(s.mu);
  s.requests.emplace_back(which);
  return false;
}

}  // namespace platform
