// The descriptor, the capped read, write_all and the codes their errors carry.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "rt/error.h"
#include "rt/fd.h"
#include "rt/files.h"

namespace {

namespace fs = std::filesystem;

// F_GETFD fails on a number that is not open. The system may hand a closed number out again, so
// ask before anything else opens a descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a pipe, each owned by its own Fd. A constructor cannot use ASSERT, hence the abort
// on failure.
struct Pipe {
  rt::Fd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      std::abort();
    }
    read = rt::Fd(fds[0]);
    write = rt::Fd(fds[1]);
  }
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "rt-files-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::abort();
    }
    path = tmpl;
  }
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(Fd, ClosesWhatItHeldWhenMovedOverResetOrGone) {
  Pipe p;
  const int r = p.read.get();
  const int w = p.write.get();
  p.read = std::move(p.write);  // the old read end closes, the write end moves
  EXPECT_FALSE(is_open(r));
  EXPECT_TRUE(is_open(w));
  EXPECT_FALSE(p.write);
  {
    rt::Fd gone = std::move(p.read);
  }
  EXPECT_FALSE(is_open(w));

  Pipe q;
  const int kept = q.read.release();
  q.read.reset();
  EXPECT_TRUE(is_open(kept));  // released, so left open
  ::close(kept);
  const int w2 = q.write.get();
  // Unlike reset, close hands back a result; either way the Fd is empty afterwards, so its
  // destructor will not close the number a second time.
  EXPECT_TRUE(q.write.close().ok());
  EXPECT_FALSE(is_open(w2));
  EXPECT_FALSE(q.write);
}

TEST(Files, ReadCappedStopsOneBytePastTheLimitWhateverTheSizeHintSays) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::uint64_t limit;
    std::uint64_t hint;
    // The smaller of size and limit + 1. The one byte over tells a caller that the file was too
    // long: with limit 10, 10 bytes give 10, but 11 and 300000 both give 11.
    std::size_t want;
  };
  const Case cases[] = {
      {0, 10, 0, 0},               {9, 10, 9, 9},
      {10, 10, 10, 10},            {11, 10, 11, 11},
      {300000, 10, 300000, 11},    {300000, 200000, 0, 200001},  // the file is larger than fstat said
      {300000, 1000000, 5, 300000}, {5, 0, 5, 1},
  };
  for (const auto& c : cases) {
    const auto file = dir.path / "f";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for reading below.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(c.size, 'x');
    rt::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto got = rt::read_capped(fd.get(), c.limit, c.hint);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), c.want) << c.size << " bytes, limit " << c.limit << ", hint " << c.hint;
  }
}

TEST(Files, ReadCappedReadsAPipeThatArrivesInPiecesToItsEnd) {
  Pipe p;
  const std::string sent(200000, 'y');  // more than a pipe holds at once
  std::thread writer([&] {
    EXPECT_TRUE(rt::write_all(p.write.get(), sent).ok());
    // The reader sees the end only when the write end is closed. Without this, read_capped would
    // go on waiting and the join after it would never be reached.
    p.write.reset();
  });
  auto got = rt::read_capped(p.read.get(), 1 << 20);
  writer.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, sent);
}

TEST(Files, SystemErrorsCarryTheirCode) {
  TempDir dir;
  auto missing = rt::read_file(dir.path / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "not found");
  EXPECT_TRUE(missing.error().not_found());
  // The code tells the two cases apart: not_found and exists each ask for their own kind of
  // failure.
  EXPECT_FALSE(missing.error().exists());
  // Told with more words, it is still the same failure.
  EXPECT_TRUE(missing.error().context("could not load").not_found());

  auto folder = rt::read_file(dir.path);  // a folder opens, but does not read
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(folder.error().is(std::errc::is_a_directory));
  EXPECT_FALSE(folder.error().not_found());

  Pipe p;
  // The descriptor is open, but not for writing, and the system reports that with the same EBADF
  // as for a closed one.
  auto wrong_end = rt::write_all(p.read.get(), "x");
  ASSERT_FALSE(wrong_end.ok());
  EXPECT_TRUE(wrong_end.error().is(std::errc::bad_file_descriptor));
  EXPECT_EQ(wrong_end.error().message, rt::os_text(EBADF));

  // An error made from words alone has no system code, so questions about its kind are answered
  // with no.
  EXPECT_FALSE(rt::Error("made here").code);
  EXPECT_FALSE(rt::Error("made here").not_found());
}
