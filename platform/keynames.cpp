// The key names both desktop backends share: where each position code sits
// (its XKB key name) and the keysym of every other code.
#include "platform/keynames.h"

#include <X11/keysym.h>

#include <array>
#include <map>

#include "platform/keycodes.h"

namespace platform {

// XKB key names of the position codes, paired as the W3C KeyboardEvent.code
// tables pair Mac codes and PC keys.
constexpr std::array<const char*, 51> POSITION_NAMES = {
    "AC01", "AC02", "AC03", "AC04", "AC06", "AC05", "AB01", "AB02", "AB03", "AB04",  // 0x00
    "LSGT", "AB05", "AD01", "AD02", "AD03", "AD04", "AD06", "AD05", "AE01", "AE02",  // 0x0A
    "AE03", "AE04", "AE06", "AE05", "AE12", "AE09", "AE07", "AE11", "AE08", "AE10",  // 0x14
    "AD12", "AD09", "AD07", "AD11", "AD08", "AD10", "RTRN", "AC09", "AC07", "AC11",  // 0x1E
    "AC08", "AC10", "BKSL", "AB08", "AB10", "AB06", "AB07", "AB09", "TAB",  "SPCE",  // 0x28
    "TLDE",                                                                          // 0x32
};

const char* position_name(std::uint16_t code) {
  if (code < POSITION_NAMES.size()) {
    return POSITION_NAMES[code];
  }
  if (code == 93) {
    return "AE13";  // JIS yen
  }
  if (code == 94) {
    return "AB11";  // JIS underscore
  }
  return nullptr;
}

// The keysym of every other code.
std::uint32_t code_keysym(std::uint16_t code) {
  static const std::map<std::uint16_t, std::uint32_t> table = {
      {0x33, XK_BackSpace}, {0x35, XK_Escape},      {keycode::COMMAND, XK_Control_L},
      {keycode::SHIFT, XK_Shift_L},                 {keycode::OPTION, XK_Alt_L},
      {keycode::CONTROL, XK_Super_L},               {0x40, XK_F17},
      {0x41, XK_KP_Decimal}, {0x43, XK_KP_Multiply}, {0x45, XK_KP_Add},
      {0x4B, XK_KP_Divide},  {0x4C, XK_KP_Enter},    {0x4E, XK_KP_Subtract},
      {0x4F, XK_F18},        {0x50, XK_F19},         {0x52, XK_KP_0},
      {0x53, XK_KP_1},       {0x54, XK_KP_2},        {0x55, XK_KP_3},
      {0x56, XK_KP_4},       {0x57, XK_KP_5},        {0x58, XK_KP_6},
      {0x59, XK_KP_7},       {0x5A, XK_F20},         {0x5B, XK_KP_8},
      {0x5C, XK_KP_9},       {0x60, XK_F5},          {0x61, XK_F6},
      {0x62, XK_F7},         {0x63, XK_F3},          {0x64, XK_F8},
      {0x65, XK_F9},         {0x67, XK_F11},         {0x69, XK_F13},
      {0x6A, XK_F16},        {0x6B, XK_F14},         {0x6D, XK_F10},
      {0x6F, XK_F12},        {0x71, XK_F15},         {0x72, XK_Insert},
      {0x73, XK_Home},       {0x74, XK_Prior},       {0x75, XK_Delete},
      {0x76, XK_F4},         {0x77, XK_End},         {0x78, XK_F2},
      {0x79, XK_Next},       {0x7A, XK_F1},          {0x7B, XK_Left},
      {0x7C, XK_Right},      {0x7D, XK_Down},        {0x7E, XK_Up},
      {keycode::LEVEL3_SHIFT, XK_ISO_Level3_Shift},  {keycode::PRINT_SCREEN, XK_Print},
      {keycode::F21, XK_F21}, {keycode::F21 + 1, XK_F22}, {keycode::F21 + 2, XK_F23},
      {keycode::F21 + 3, XK_F24},
  };
  auto it = table.find(code);
  return it == table.end() ? 0 : it->second;
}

}  // namespace platform
