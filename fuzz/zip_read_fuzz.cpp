// The archive reader on arbitrary bytes: it refuses or gives entries, never
// more than it may, and what it gives survives a write and a read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  auto entries = transfer::zip::read(archive);
  if (!entries) {
    if (entries.error().message != transfer::zip::broken()) {
      std::abort();
    }
    return 0;
  }
  std::uint64_t content = 0;
  for (const auto& e : *entries) {
    content += e.bytes.size();
  }
  if (content > transfer::zip::MAX_CONTENT || entries->size() > transfer::zip::MAX_ENTRIES) {
    std::abort();
  }
  auto again = transfer::zip::read(transfer::zip::write(*entries));
  if (!again || *again != *entries) {
    std::abort();
  }
  return 0;
}
