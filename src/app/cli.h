#pragma once
// The command line: sub-modes, serve flags and the input test.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rt/error.h"

struct ServeFlags {
  std::uint16_t port = 3000;
  std::uint32_t vd_width = 1920;
  std::uint32_t vd_height = 1080;
  std::uint32_t vd_fps = 60;
  bool headless = false;
  bool operator==(const ServeFlags&) const = default;
};

struct InputTestFlags {
  std::optional<std::size_t> display;
  bool drag = false;
  bool pen = false;
};

// "+4000" and "4000" are accepted; signs, other text and values too large for
// `T` are not.
template <class T>
std::optional<T> parse_flag_value(const std::string& s);

// Flags read from the command line, and a line for each flag that was not
// understood and is ignored ("unknown flag (ignored): X\n"): the program
// still starts, so they are notes to print rather than an error.
template <class Flags>
struct ParsedFlags {
  Flags flags;
  std::string ignored;
};

ParsedFlags<ServeFlags> parse_serve_flags(const std::vector<std::string>& args);
ParsedFlags<InputTestFlags> parse_input_test_flags(const std::vector<std::string>& args);

extern const char* const USAGE;

// Runs the program for the arguments after its name.
rt::Result<void> run_main(const std::vector<std::string>& args);

rt::Result<void> run_input_test(const InputTestFlags& flags);
