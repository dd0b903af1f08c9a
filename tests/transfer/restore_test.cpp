#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "content.h"
#include "home.h"
#include "rt/files.h"
#include "transfer/restore.h"

namespace fs = std::filesystem;
using transfer::FileToWrite;
using transfer::Place;
using transfertest::TempHome;

TEST(Restore, TemporaryNames) {
  struct Case {
    const char* target;
    const char* tmp;
  } cases[] = {
      {"/d/config.json", "/d/config.quillmar-tmp"}, {"/d/a.b.c", "/d/a.b.quillmar-tmp"},
      {"/d/.env", "/d/.env.quillmar-tmp"},          {"/d/noext", "/d/noext.quillmar-tmp"},
      {"/d/x.quillmar-tmp", "/d/x.quillmar-tmp.quillmar-tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer::restore_temp_path(c.target), fs::path(c.tmp)) << c.target;
  }
}

TEST(Restore, ItemsMatchInTheirNormalForm) {
  const std::vector<std::string> items = {"state//", "a/./b.json", "./", "cfg"};
  struct Case {
    const char* s;
    bool ok;
  } cases[] = {
      {"state/x.json", true}, {"state/deep/y", true}, {"a/b.json", true}, {"cfg", true},
      {"statex/y", false},    {"cfg/inner", false},   {"other", false},   {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer::allowed(items, c.s), c.ok) << c.s;
  }
}

TEST(Restore, WritesKeepModesAndNeedABase) {
  TempHome home;
  const auto data = home.root / "data";
  const auto tool = data / "bin" / "tool.sh";
  fs::create_directories(tool.parent_path());
  std::ofstream(tool) << "old";
  ::chmod(tool.c_str(), 0751);
  std::vector<FileToWrite> files = {{Place::Data, {"bin", "tool.sh"}, "new"}, {Place::Data, {"x", "y", "z"}, "deep"}};
  ASSERT_TRUE(transfer::write_files(files, data, std::nullopt));
  EXPECT_EQ(rt::read_file(tool).value_or(""), "new");
  struct stat st {};
  ::stat(tool.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(rt::read_file(data / "x" / "y" / "z").value_or(""), "deep");

  // No data folder known: nothing written, the fixed text.
  auto none = transfer::write_files({{Place::Data, {"a"}, "x"}}, std::nullopt, data);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "設定を取り出せませんでした");
  // A file where a folder must go: the first failure ends the job.
  auto blocked = transfer::write_files({{Place::Install, {"bin", "tool.sh", "inner"}, "x"}, {Place::Install, {"later"}, "x"}},
                                       std::nullopt, data);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(fs::exists(data / "later"));
}

// A write that fails half-way leaves the old file and no temporary file.
TEST(Restore, FailedWriteLeavesNoTemporary) {
  TempHome home;
  const auto data = home.root / "data";
  fs::create_directories(data);
  std::ofstream(data / "big.json") << "old";
  EXPECT_TRUE(transfertest::with_small_file_limit([&] {
    auto r = transfer::write_files({{Place::Data, {"big.json"}, std::string(100000, 'n')}}, data, std::nullopt);
    return !r && r.error().message == "設定を取り出せませんでした";
  }));
  EXPECT_EQ(rt::read_file(data / "big.json").value_or(""), "old");
  EXPECT_FALSE(fs::exists(data / "big.quillmar-tmp"));
}

// The record a killed import left removes the temporaries it names and
// nothing else: not a link at such a name (nor what it points at), not what
// lies behind a link on the way, not a name no import gives. A record that
// another run holds is left alone.
TEST(Restore, ALeftRecordRemovesItsTemporariesAlone) {
  TempHome home;
  const auto data = home.root / "data";
  const auto outside = home.root / "outside";
  fs::create_directories(data / "sub");
  fs::create_directories(outside);
  for (const auto& p : {data / "a.quillmar-tmp", data / "sub" / "b.quillmar-tmp", outside / "c.quillmar-tmp",
                        data / "keep.json"}) {
    std::ofstream(p) << "x";
  }
  fs::create_directory_symlink(outside, data / "via");
  fs::create_symlink(outside / "c.quillmar-tmp", data / "d.quillmar-tmp");
  const auto record = home.root / "import.quillmar-tmp";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // a run that ends while its files are staged
    auto r = transfer::TempRecord::start(record);
    for (const auto& [folder, name] : std::vector<std::pair<std::string, std::string>>{
             {"", "a.quillmar-tmp"}, {"sub", "b.quillmar-tmp"}, {"via", "c.quillmar-tmp"}, {"", "d.quillmar-tmp"},
             {"", "keep.json"}}) {
      if (!r || !r->note(data, folder, name)) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);

  const int other = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);  // another run holds it
  transfer::remove_left_temporaries(record);
  EXPECT_TRUE(fs::exists(data / "a.quillmar-tmp"));
  ::close(other);

  transfer::remove_left_temporaries(record);
  EXPECT_FALSE(fs::exists(data / "a.quillmar-tmp"));
  EXPECT_FALSE(fs::exists(data / "sub" / "b.quillmar-tmp"));
  EXPECT_TRUE(fs::exists(outside / "c.quillmar-tmp"));
  EXPECT_TRUE(fs::is_symlink(data / "d.quillmar-tmp"));
  EXPECT_TRUE(fs::exists(data / "keep.json"));
  EXPECT_FALSE(fs::exists(record));
}
