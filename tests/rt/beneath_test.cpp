// Paths resolved beneath a folder, both ways (openat2 and the openat walk
// used where the kernel refuses it), against a real tree with links out of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "rt/beneath.h"
#include "rt/files.h"

namespace fs = std::filesystem;

namespace {

// Builds a fresh tree for each test. The folder under test is root_, and out lies beside it under
// top_, so a path that gets out of root_ finds something real there and would be seen to succeed.
class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-beneath-XXXXXX").string();
    // mkdtemp writes the final name into tmpl itself, so the buffer must be writable; top_ then
    // keeps its own copy of the text.
    top_ = ::mkdtemp(tmpl.data());
    root_ = top_ / "root";
    fs::create_directories(root_ / "a" / "b");
    fs::create_directories(top_ / "out");
    std::ofstream(root_ / "a" / "b" / "f.txt") << "inside";
    std::ofstream(top_ / "out" / "secret") << "outside";
    fs::create_directory_symlink(top_ / "out", root_ / "a" / "link");
    fs::create_symlink(top_ / "out" / "secret", root_ / "a" / "file-link");
    fs::create_symlink("b/f.txt", root_ / "a" / "near-link");
    ::mkfifo((root_ / "a" / "fifo").c_str(), 0600);
  }
  // remove_all deletes a link without following it, so the links into out do no harm here; out
  // itself goes as part of top_.
  void TearDown() override { fs::remove_all(top_); }

  fs::path top_;
  fs::path root_;
};

using Open = std::function<rt::Result<rt::Fd>(const rt::Fd&, std::string_view, int, mode_t)>;

}  // namespace

TEST_F(Beneath, BothWaysReadInsideAndRefuseLinksAndWaysOut) {
  auto root = rt::open_folder(root_);
  ASSERT_TRUE(root);
  const std::pair<const char*, Open> ways[] = {
      {"openat2", [](const rt::Fd& r, std::string_view p, int f, mode_t m) { return rt::open_beneath(r, p, f, m); }},
      {"walk", [](const rt::Fd& r, std::string_view p, int f, mode_t m) { return rt::open_beneath_walk(r, p, f, m); }},
  };
  // The two ways must agree on the reason, not just on refusing: a link gives ELOOP and a .. gives
  // EXDEV, even where the path would have ended inside root.
  const std::string loop = rt::os_text(ELOOP);
  struct Case {
    const char* rel;
    const char* content;  // nullptr: refused with `error`
    std::string error;
  } cases[] = {
      {"a/b/f.txt", "inside", ""},
      {"a//b/./f.txt", "inside", ""},
      {"a/link/secret", nullptr, loop},
      {"a/file-link", nullptr, loop},
      {"a/near-link", nullptr, loop},  // even to a file beside it
      {"a/../a/b/f.txt", nullptr, rt::os_text(EXDEV)},
      {"a/b/missing", nullptr, std::string("not found")},
      {"a/b/f.txt/x", nullptr, rt::os_text(ENOTDIR)},
  };
  for (const auto& [way, open] : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way) + " " + c.rel);
      auto f = open(*root, c.rel, O_RDONLY | O_NONBLOCK, 0);
      // Either step may be the one that fails, so an error from the open is carried over into text
      // and compared the same way as one from the read.
      auto text = f ? rt::read_regular(*f, 100) : rt::Result<std::string>(f.error());
      if (c.content != nullptr) {
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(*text, c.content);
      } else {
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message, c.error);
      }
    }
    // A FIFO opens without waiting and is refused unread.
    auto fifo = open(*root, "a/fifo", O_RDONLY | O_NONBLOCK, 0);
    ASSERT_TRUE(fifo) << way;
    EXPECT_FALSE(rt::read_regular(*fifo, 100)) << way;
  }
}

TEST_F(Beneath, FoldersAreMadeBeneathAndNeverThroughALink) {
  auto root = rt::open_folder(root_);
  ASSERT_TRUE(root);
  ASSERT_TRUE(rt::make_folders_beneath(*root, "a/new/deeper"));
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "new" / "deeper"));
  // Both a and a/link exist already, so made is the only new part. Were the link followed, the
  // folder would appear in out, which is why that place is looked at as well as the error.
  auto through = rt::make_folders_beneath(*root, "a/link/made");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message, rt::os_text(ELOOP));
  EXPECT_FALSE(fs::exists(top_ / "out" / "made"));
  EXPECT_FALSE(rt::make_folders_beneath(*root, "a/b/f.txt/x"));
  EXPECT_FALSE(rt::make_folders_beneath(*root, "../escape"));
  // Seen from root_, ../escape would land directly in top_, so a folder there would show that the
  // .. had been followed.
  EXPECT_FALSE(fs::exists(top_ / "escape"));
}

TEST_F(Beneath, AFileFromOutsideIsReadWithinItsLimit) {
  const auto p = root_ / "a" / "b" / "f.txt";
  // The file holds the six bytes of "inside": a limit of 6 is just met, while 5 is one too few and
  // gives an error, not a shortened text.
  EXPECT_EQ(rt::read_file(p, 6).value_or(""), "inside");
  auto over = rt::read_file(p, 5);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, rt::file_too_large());
  // The link is the last part of the path and its target is readable, so only the refusal to
  // follow links can cause this error.
  EXPECT_EQ(rt::read_file(root_ / "a" / "file-link", 100).error().message, rt::os_text(ELOOP));
  EXPECT_FALSE(rt::read_file(root_ / "a" / "fifo", 100));
  EXPECT_TRUE(rt::read_file(root_ / "nothing", 100).error().not_found());
  // The bound holds for a file with no end.
  auto zero = rt::read_regular(fs::path("/dev/zero"), 10, true);
  EXPECT_FALSE(zero);
}
