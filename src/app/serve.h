#pragma once
// Serve mode: everything between the command line and the running system.

#include <cstdint>

#include "rt/error.h"

// Takes the single-instance lock, checks the port, reads the settings, starts
// the server thread and then either opens the window or, headless, waits for
// the server thread to end.
rt::Result<void> run_serve(std::uint16_t port, std::uint32_t vd_width, std::uint32_t vd_height, std::uint32_t vd_fps,
                     bool headless);

// True when something accepts a TCP connection on 127.0.0.1:port within `timeout_ms`.
bool port_answers(std::uint16_t port, int timeout_ms);
