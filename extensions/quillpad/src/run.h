#pragma once

namespace quillpad {

// The program: the start-up check, then one line at a time from standard
// input until it ends, a read fails, an answer cannot be written, or SIGTERM,
// SIGINT or SIGHUP arrives; every key held goes up before it returns.
// The exit status.
int run_main();

}  // namespace quillpad
