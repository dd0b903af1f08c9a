/*
 * Spells entry-name pieces: id "pen" and Place::Data give "extensions/pen/" and "data".
 */
#include "transfer/archive.h"

namespace transfer {

std::string_view place_word(Place p) { return p == Place::Data ? "data" : "install"; }

std::string extension_prefix(std::string_view id) { return "extensions/" + std::string(id) + "/"; }

}  // namespace transfer
