/*
 * Hands the process to run_main and exits with its status.
 */
#include "extensions/quillpad/src/run.h"

int main() { return quillpad::run_main(); }
