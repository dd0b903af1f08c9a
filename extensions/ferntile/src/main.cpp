// ferntile: the panel extension of Quillmar, a child process that speaks the
// extension channel on its standard input and output.

#include <cstdlib>

#include "panel.h"

int main() {
  int status = ferntile::run_main();
  // Threads the actions started may still run (a chooser waiting for the
  // user, a sound worker): end without running static destructors under them.
  std::_Exit(status);
}
