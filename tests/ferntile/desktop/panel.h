#pragma once
// The real ferntile on the test desktop, with a configuration of named cells
// pressed as a phone presses them.

#include <string>

#include "desktop.h"
#include "ferntile_proc.h"

namespace fttest {

// {"action": action} for a cell.
inline Json cell(const Json& action) { return Json{{"action", action}}; }

class Panel {
 public:
  // The desktop is up before the program starts (it sets DISPLAY).
  explicit Panel(const Json& cells, Options opts = {}) : desk(desktop()), ft(std::move(opts)) {
    ft.register_with(config_with(cells));
  }

  // Presses the cell and waits until the program has handled the press (a
  // call behind it is answered: lines are handled in order).
  void press(const std::string& name, bool hold = false) {
    send_press(name, hold);
    settle();
  }
  void send_press(const std::string& name, bool hold = false) {
    ft.from_phone("m1", Json{{"kind", "press"}, {"profile", "p"}, {"page", "g"}, {"cell", name}, {"hold", hold}});
  }
  void settle() { (void)ft.call("GET", "config"); }
  // The press's toast, "" when it had none.
  std::string toast_of(const std::string& name, bool hold = false) {
    const std::size_t before = ft.lines().size();
    press(name, hold);
    for (std::size_t i = before; i < ft.lines().size(); ++i) {
      const Json& l = ft.lines()[i];
      if (l.value("type", "") == "ext-send" && l["payload"].value("kind", "") == "toast") {
        return l["payload"].value("text", "");
      }
    }
    return "";
  }

  Desktop& desk;
  Ferntile ft;
};

}  // namespace fttest
