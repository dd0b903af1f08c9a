/*
 * Names X11 as the backend under test, without probing the session.
 */
#include "platform/backend.h"

namespace platform {

const BackendChoice& desktop_backend() {
  static const BackendChoice chosen{Backend::X11, "the tests' scripted platform"};
  return chosen;
}

}  // namespace platform
