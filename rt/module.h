#pragma once
// The program's own shared modules (the window, the hardware H.264 encoder):
// code whose libraries only some runs need, so a run that needs none of it
// never maps them. A module is found through the program's run path (beside
// the executable in a build, ../lib/quillmar once installed), loaded the first
// time it is wanted and never unloaded: what it started (GTK, a driver's
// threads) may outlive any call into it.

#include "rt/error.h"

namespace rt {

// The address of the function `entry` that module `file` exports. `what`
// names the module in the errors ("the window module").
Result<void*> module_function(const char* what, const char* file, const char* entry);

// The module's entry table: what its `const Table* entry()` returns.
template <class Table>
Result<const Table*> load_module(const char* what, const char* file, const char* entry) {
  auto function = module_function(what, file, entry);
  if (!function) {
    return std::move(function).error();
  }
  return reinterpret_cast<const Table* (*)()>(*function)();
}

}  // namespace rt
