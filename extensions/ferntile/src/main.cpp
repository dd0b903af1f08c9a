// ferntile: the panel extension of Quillmar, a child process that speaks the
// extension channel on its standard input and output.

#include <malloc.h>

#include <cstdlib>

#include "panel.h"

int main() {
  // Lines of several megabytes (imports) come and go: their buffers are
  // mapped and given back whole when freed, instead of staying in the heap
  // after glibc's threshold has adapted to them.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  int status = ferntile::run_main();
  // Threads the actions started may still run (a chooser waiting for the
  // user, a sound worker): end without running static destructors under them.
  std::_Exit(status);
}
