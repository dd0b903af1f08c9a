#include "vdisplay/macos_backend/vdisplay.h"

#include "logging.h"
#include "platform/display.h"

namespace vdisplay::macos_backend {

namespace virtual_display {
struct VirtualDisplay {};
}  // namespace virtual_display

rt::Json VDisplayStatus::to_json() const {
  return rt::Json{{"created", created}, {"width", width}, {"height", height},
                  {"fps", fps},         {"method", method}, {"output", output}};
}

VDisplay::VDisplay(std::int32_t w, std::int32_t h, std::uint32_t f) : width(w), height(h), fps(f) {}
VDisplay::~VDisplay() = default;
VDisplay::VDisplay(VDisplay&&) noexcept = default;
VDisplay& VDisplay::operator=(VDisplay&&) noexcept = default;

rt::Result<void> VDisplay::create(std::int32_t, std::int32_t, std::uint32_t f) {
  if (created) {
    return {};
  }
  return select_monitor(f);
}

rt::Result<void> VDisplay::apply_resolution(std::int32_t w, std::int32_t h, std::uint32_t f) {
  width = w;
  height = h;
  fps = f;
  return {};
}

rt::Result<void> VDisplay::select_monitor(std::uint32_t f) {
  auto list = platform::monitors();
  if (!list) {
    return std::move(list).error().context("モニターを列挙できません");
  }
  if (list->empty()) {
    return rt::Error("ミラーできるモニターがありません");
  }
  std::size_t idx = 0;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].primary) {
      idx = i;
      break;
    }
  }
  const auto& m = (*list)[idx];
  method = "mirror";
  output = m.name;
  display_index = idx;
  width = static_cast<std::int32_t>(m.width);
  height = static_cast<std::int32_t>(m.height);
  fps = f;
  created = true;
  return {};
}

std::size_t VDisplay::find_display_index() const { return display_index; }

std::optional<std::size_t> VDisplay::current_display_index() const {
  if (!created) {
    return std::nullopt;
  }
  return display_index;
}

VDisplayStatus VDisplay::status() const { return {created, width, height, fps, method, output}; }

void VDisplay::release() {
  virtual_display.reset();
  created = false;
  method.clear();
  output.clear();
}

void diag_dump() {}
void probe() {}

}  // namespace vdisplay::macos_backend
