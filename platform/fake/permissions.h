#pragma once
// The fake backend's answers for platform/permissions.h, and what it was asked.

#include <mutex>
#include <string>
#include <vector>

#include "platform/permissions.h"

namespace platform::fake {

struct PermissionScript {
  std::mutex mu;
  PermissionState answer{true, true};
  std::vector<std::string> requests;
};

PermissionScript& permission_script();

}  // namespace platform::fake
