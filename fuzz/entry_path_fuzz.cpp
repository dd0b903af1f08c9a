// The import's path rule and its file writer, fed with archives of made-up
// entries and backup lists, into places that hold links out of them:
// whatever the names, every file lands inside its place's base folder, no
// link is written through, and no temporary file is left behind.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "rt/logging.h"
#include "transfer/restore.h"
#include "transfer/zip.h"

namespace fs = std::filesystem;

namespace {

// One scratch folder for the whole run: base/data and base/install are the
// places, and beside them a folder that must stay empty. In memory where
// the machine has it, as every file written is flushed to disk.
struct Scratch {
  fs::path root;
  Scratch() {
    std::string tmpl = fs::is_directory("/dev/shm") ? "/dev/shm/qm-fuzz-XXXXXX" : "/tmp/qm-fuzz-XXXXXX";
    root = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const char* const PIECES[] = {"state", "config.json", "..", ".", "", ":", "\\", "a", "\xc2\x85", "\x01", "x.y", "b.quillmar-tmp"};

std::string piece(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeRandomLengthString(8);  // any bytes (a name that is not UTF-8 ends the round)
    case 1: {
      auto s = in.ConsumeRandomLengthString(8);
      for (auto& c : s) {
        c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
      }
      return s;
    }
    default:
      return PIECES[in.ConsumeIntegralInRange<std::size_t>(0, std::size(PIECES) - 1)];
  }
}

// A relative path of a few parts, mostly made of the pieces above.
std::string made_up_path(FuzzedDataProvider& in) {
  std::string path = piece(in);
  const auto more = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < more; ++i) {
    path += in.ConsumeBool() ? "/" : "//";
    path += piece(in);
  }
  return path;
}

// Mostly "extensions/pad/<place>/<path>" with a path that begins with one of
// the place's items, so that many reach the writer.
std::string made_up_name(FuzzedDataProvider& in, const std::vector<std::string>& data_items,
                         const std::vector<std::string>& install_items) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return made_up_path(in);
    case 1:
      return "extensions/" + piece(in) + "/" + made_up_path(in);
    default: {
      const bool data = in.ConsumeBool();
      const auto& items = data ? data_items : install_items;
      std::string name = std::string("extensions/pad/") + (data ? "data/" : "install/");
      if (items.empty() || in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        return name + made_up_path(in);
      }
      const auto& item = items[in.ConsumeIntegralInRange<std::size_t>(0, items.size() - 1)];
      return name + item + (item.ends_with('/') ? made_up_path(in) : "");
    }
  }
}

std::vector<std::string> made_up_items(FuzzedDataProvider& in) {
  std::vector<std::string> items;
  const auto n = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < n; ++i) {
    auto item = made_up_path(in);
    if (in.ConsumeBool()) {
      item += "/";
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused writes are logged: keep them out of the fuzzer's output.
  qlog::install(qlog::Config{*qlog::Filter::parse("off"), false});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  FuzzedDataProvider in(data, size);
  const auto data_items = made_up_items(in);
  const auto install_items = made_up_items(in);
  std::vector<transfer::zip::Entry> entries;
  const auto count = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < count; ++i) {
    auto name = made_up_name(in, data_items, install_items);
    auto bytes = in.ConsumeRandomLengthString(64);
    entries.push_back({std::move(name), std::move(bytes)});
  }
  auto read = transfer::zip::read(transfer::zip::write(entries));
  if (!read) {
    return 0;  // a name that is not UTF-8
  }
  auto files = transfer::collect_files(*read, "pad", data_items, install_items);
  if (!files) {
    return 0;
  }
  const fs::path base = scratch.root / "base";
  const fs::path outside = scratch.root / "outside";
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::create_directories(base / "data");
  fs::create_directories(base / "install");
  fs::create_directories(outside);
  // Links planted where made-up paths go: to the folder outside, to a file there.
  const fs::path links[] = {base / "data" / "state", base / "install" / "a", base / "data" / "config.json"};
  fs::create_directory_symlink(outside, links[0]);
  fs::create_directory_symlink(outside, links[1]);
  fs::create_symlink(outside / "x.y", links[2]);
  (void)transfer::write_files(*files, base / "data", base / "install");
  // What may exist now: the places, the links, each file's path and the folders on its way.
  std::set<fs::path> expected = {base, outside, base / "data", base / "install"};
  expected.insert(std::begin(links), std::end(links));
  std::set<fs::path> targets;
  for (const auto& f : *files) {
    auto p = base / (f.place == transfer::Place::Data ? "data" : "install");
    for (const auto& part : f.parts) {
      p /= part;
      expected.insert(p);
    }
    targets.insert(p);
  }
  for (auto it = fs::recursive_directory_iterator(scratch.root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    if (expected.count(p) == 0 || p.parent_path() == outside) {
      std::abort();  // outside the places, a temporary left behind, or written through a link
    }
    // A planted link may be replaced by the file of its name, never made another.
    if (it->is_symlink() && std::find(std::begin(links), std::end(links), p) == std::end(links)) {
      std::abort();
    }
    if (it->is_regular_file() && targets.count(p) == 0) {
      std::abort();
    }
  }
  return 0;
}
