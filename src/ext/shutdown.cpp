#include "ext/ext.h"

namespace ext {

void shutdown() {
  const auto* entries = ENTRIES.get();
  if (entries == nullptr || !*entries) {
    return;
  }
  // The extension host stops its children here once extensions can run.
}

}  // namespace ext
