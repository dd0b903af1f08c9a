#include <gtest/gtest.h>
#include <signal.h>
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
