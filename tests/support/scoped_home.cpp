/*
 * Saves the two variables, points them into the temporary folder, and puts them back at the end.
 * The old values are read before the first setenv, and the folder goes only after they are
 * restored.
 */
#include "support/scoped_home.h"

#include <stdlib.h>

#include <cstdlib>

namespace testsupport {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

// A variable that was not set is removed again, not left empty.
void restore(const char* name, const std::optional<std::string>& v) {
  if (v) {
    ::setenv(name, v->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

ScopedHome::ScopedHome() : old_home_(env("HOME")), old_xdg_(env("XDG_CONFIG_HOME")) {
  ::setenv("HOME", folder_.root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir() / ".config").c_str(), 1);
}

ScopedHome::~ScopedHome() {
  restore("HOME", old_home_);
  restore("XDG_CONFIG_HOME", old_xdg_);
}

}  // namespace testsupport
