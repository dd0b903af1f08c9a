#pragma once
// Ending the process while other threads still run (the server thread of
// window mode, the set-up and web view threads): the output streams are
// flushed and no static destructor runs, so nothing is pulled away from under
// those threads.

#include "rt/error.h"

// The report of a failed run: "Error: " and the error with its causes, on
// standard error.
void print_failure(const rt::Error& error);

// Flushes the output streams and ends the process with `status`.
[[noreturn]] void end_process(int status);
