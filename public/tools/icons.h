#pragma once
// The application icon, drawn by code so that every size is crisp: a quill
// in the accent colour on the pages' dark background.

#include <string>

namespace pages_tool {

// A square 8-bit RGB PNG of `size` pixels.
std::string icon_png(int size);

}  // namespace pages_tool
