#include "platform/backend.h"

namespace platform {

namespace {

BackendChoice choose() { return {Backend::X11, "the X11 backend is the only one"}; }

}  // namespace

const BackendChoice& desktop_backend() {
  // A function-local static: made once, by whichever thread asks first.
  static const BackendChoice chosen = choose();
  return chosen;
}

}  // namespace platform
