// The resolver behind extension pages, fed with made-up page paths against a
// page folder that holds links out of the extension (a folder, a file, the
// machine's root): a read either fails or gives a file of the page folder,
// never one outside it, and the openat2 way and the openat walk agree.
#include <fuzzer/FuzzedDataProvider.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ext/manifest.h"
#include "rt/beneath.h"

namespace fs = std::filesystem;

namespace {

struct Tree {
  fs::path root;
  fs::path ext;
  Tree() {
    std::string tmpl = fs::is_directory("/dev/shm") ? "/dev/shm/qm-page-fuzz-XXXXXX" : "/tmp/qm-page-fuzz-XXXXXX";
    root = ::mkdtemp(tmpl.data());
    ext = root / "ext";
    fs::create_directories(ext / "ui" / "css");
    fs::create_directories(root / "outside");
    std::ofstream(ext / "ui" / "index.html") << "inside:index";
    std::ofstream(ext / "ui" / "css" / "a.css") << "inside:css";
    std::ofstream(ext / "manifest.json") << "beside";
    std::ofstream(root / "outside" / "secret") << "outside";
    fs::create_directory_symlink(root / "outside", ext / "ui" / "out");
    fs::create_directory_symlink("/", ext / "ui" / "root");
    fs::create_symlink(root / "outside" / "secret", ext / "ui" / "secret");
    fs::create_symlink("../manifest.json", ext / "ui" / "up");
    ::mkfifo((ext / "ui" / "pipe").c_str(), 0600);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const char* const PIECES[] = {"ui", "css", "a.css", "index.html", "out", "root", "secret", "up", "pipe",
                              "..", ".", "", "etc", "passwd", "%2e", "manifest.json"};

std::string made_up(FuzzedDataProvider& in) {
  std::string path;
  const auto n = in.ConsumeIntegralInRange<int>(0, 5);
  for (int i = 0; i < n; ++i) {
    if (i > 0 || in.ConsumeIntegralInRange<int>(0, 7) == 0) {
      path += "/";
    }
    path += in.ConsumeBool() ? std::string(PIECES[in.ConsumeIntegralInRange<std::size_t>(0, std::size(PIECES) - 1)])
                             : in.ConsumeRandomLengthString(6);
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Tree tree;
  FuzzedDataProvider in(data, size);
  std::string path = made_up(in);
  if (path.empty() || path.back() == '/') {
    path += "index.html";
  }
  if (!ext::manifest::inside(tree.ext / "ui", path)) {
    return 0;
  }
  auto root = rt::open_folder(tree.ext);
  if (!root) {
    std::abort();
  }
  const std::string rel = "ui/" + path;
  auto a = rt::read_regular_beneath(*root, rel, 1024);
  auto walked = rt::open_beneath_walk(*root, rel, O_RDONLY | O_NONBLOCK);
  auto b = walked ? rt::read_regular(*walked, 1024) : rt::Result<std::string>(walked.error());
  if (a.ok() != b.ok() || (a && *a != *b)) {
    std::abort();  // the two ways disagree
  }
  if (a && !a->starts_with("inside:")) {
    std::abort();  // a file from outside the page folder
  }
  return 0;
}
