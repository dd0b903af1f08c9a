#pragma once
// An extension's manifest.json, the folders it is looked for in, and the one
// path rule every path taken from a manifest (or from a page's request for an
// extension's file) must pass.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace ext::manifest {

struct Size {
  double width = 0;
  double height = 0;
};

struct Ui {
  std::string dir;
  std::optional<std::string> settings;
  std::optional<Size> settings_size;
  std::optional<std::string> panel;
  bool panel_video = false;
};

// The executable per platform. `linux` is this build's; the others are read
// (so a wrong type is still an error) and ignored.
struct ExePaths {
  std::optional<std::string> linux_exe;
  std::optional<std::string> macos;
  std::optional<std::string> windows;
};

struct Backup {
  std::vector<std::string> data;     // relative to <config dir>/extensions/<id>
  std::vector<std::string> install;  // relative to the extension folder
};

struct Manifest {
  std::string id;
  std::string name;
  std::map<std::string, std::string> names;
  std::string version;
  bool enabled_by_default = false;
  ExePaths exe;
  std::optional<Ui> ui;
  Backup backup;
};

// One accepted extension as discovery hands it on.
struct Found {
  Manifest manifest;
  std::filesystem::path folder;
  std::optional<std::filesystem::path> exe;     // folder / exe.linux
  std::optional<std::filesystem::path> ui_dir;  // folder / ui.dir
  bool exe_missing = false;                     // exe named but not a regular file
};

// The manifest's text read as one record; the error is the reader's message
// with " at line L column C".
rt::Result<Manifest> parse(std::string_view text);

// `base` joined with `rel` when `rel` is a relative path of ordinary names
// (no root, no "." first, no "..", no NUL, not empty); only the text is looked at.
rt::Result<std::filesystem::path> inside(const std::filesystem::path& base, std::string_view rel);

// 1 to 64 bytes of "a"-"z", "0"-"9" and "-".
bool valid_id(std::string_view id);

// The two search folders in order: "extensions" beside the running
// executable, then <config dir>/extensions; either may be missing.
std::vector<std::filesystem::path> search_folders();

// Every accepted extension of `folders`, in discovery order; each rejected
// folder is logged once and skipped.
std::vector<Found> scan(const std::vector<std::filesystem::path>& folders);
// scan(search_folders()).
std::vector<Found> scan();

}  // namespace ext::manifest
