#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "content.h"
#include "home.h"
#include "platform/paths.h"
#include "rt/files.h"
#include "transfer/files.h"
#include "transfer/jobs/save.h"

namespace fs = std::filesystem;
using transfertest::TempHome;

namespace {

using transfertest::write;

std::string read(const fs::path& p) { return rt::read_file(p).value_or("<missing>"); }

// Names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(DownloadsDir, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg_download;
    std::optional<std::string> user_dirs;  // contents of user-dirs.dirs
    bool home = true;
    std::string want;  // "" for none; "~" stands for HOME
  } cases[] = {
      {"environment, absolute", "/srv/dl", "XDG_DOWNLOAD_DIR=\"$HOME/Other\"\n", true, "/srv/dl"},
      {"environment, relative, is ignored", "dl", std::nullopt, true, "~/Downloads"},
      {"user-dirs under HOME", std::nullopt,
       "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", true,
       "~/Téléchargements"},
      {"user-dirs absolute, escaped", std::nullopt, "XDG_DOWNLOAD_DIR=\"/data/my \\\"dl\\\"\"\n", true,
       "/data/my \"dl\""},
      {"user-dirs last line wins", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", true,
       "~/b"},
      {"user-dirs home itself", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", true, "~"},
      {"user-dirs relative is ignored", std::nullopt, "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", true, "~/Downloads"},
      {"user-dirs $HOMEX is not HOME", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOMEX/a\"\n", true, "~/Downloads"},
      {"no file", std::nullopt, std::nullopt, true, "~/Downloads"},
      {"no HOME", std::nullopt, std::nullopt, false, ""},
      {"no HOME, environment", "/srv/dl", std::nullopt, false, "/srv/dl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.xdg_download) {
      setenv("XDG_DOWNLOAD_DIR", c.xdg_download->c_str(), 1);
    }
    if (c.user_dirs) {
      write(home.root / ".config" / "user-dirs.dirs", *c.user_dirs);
    }
    unsetenv("XDG_CONFIG_HOME");  // the file is read from $HOME/.config
    if (!c.home) {
      unsetenv("HOME");
    }
    auto got = platform::downloads_dir();
    std::string want = c.want;
    if (want.starts_with('~')) {
      want = home.root.string() + want.substr(1);
    }
    EXPECT_EQ(got ? got->string() : "", want);
  }
}

TEST(DownloadsDir, ConfigHomeHoldsUserDirs) {
  TempHome home;
  write(home.root / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/from-config-home\"\n");
  setenv("XDG_CONFIG_HOME", (home.root / "cfg").c_str(), 1);
  EXPECT_EQ(platform::downloads_dir(), home.root / "from-config-home");
}

TEST(SaveDownload, FreeNames) {
  TempHome home;
  const auto dl = home.root / "Downloads";
  struct Step {
    const char* name;
    const char* saved;
  } steps[] = {
      {"a.txt", "a.txt"},     {"a.txt", "a (2).txt"},         {"a.txt", "a (3).txt"},
      {"env", "env"},         {"env", "env (2)"},             {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar (2).gz"},
  };
  int n = 0;
  for (const auto& s : steps) {
    auto body = "body " + std::to_string(n++);
    auto r = transfer::save_download(s.name, body);
    ASSERT_TRUE(r) << s.name;
    EXPECT_EQ(*r, dl / s.saved);
    EXPECT_EQ(read(*r), body);
  }
  EXPECT_EQ(read(dl / "a.txt"), "body 0");  // never replaced
}

TEST(SaveDownload, NoFreeNameLeft) {
  TempHome home;
  const auto dl = home.root / "Downloads";
  write(dl / "x.txt", "0");
  for (int n = 2; n <= 999; ++n) {
    write(dl / ("x (" + std::to_string(n) + ").txt"), "0");
  }
  auto r = transfer::save_download("x.txt", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "保存できませんでした");
  EXPECT_EQ(names_in(dl).size(), 999u);
}

TEST(SaveDownload, LinksAreNeverFollowed) {
  TempHome home;
  const auto dl = home.root / "Downloads";
  const auto outside = home.root / "outside.txt";
  write(outside, "keep");
  fs::create_directories(dl);
  // A link at the temporary name, and a dangling link at the wanted name.
  fs::create_symlink(outside, dl / "x.txt.quillmar-tmp");
  fs::create_symlink(home.root / "nowhere", dl / "y.txt");
  auto x = transfer::save_download("x.txt", "new");
  ASSERT_TRUE(x);
  EXPECT_EQ(*x, dl / "x.txt");
  EXPECT_EQ(read(outside), "keep");
  EXPECT_EQ(read(dl / "x.txt"), "new");
  EXPECT_FALSE(fs::is_symlink(dl / "x.txt"));
  auto y = transfer::save_download("y.txt", "other");
  ASSERT_TRUE(y);
  EXPECT_EQ(*y, dl / "y (2).txt");
  EXPECT_FALSE(fs::exists(home.root / "nowhere"));
  EXPECT_EQ(names_in(dl), (std::vector<std::string>{"x.txt", "x.txt.quillmar-tmp", "y (2).txt", "y.txt"}));
}

TEST(SaveDownload, FolderFailures) {
  {
    TempHome home;
    unsetenv("HOME");
    auto r = transfer::save_download("a.txt", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "保存先のフォルダが分かりません");
  }
  {
    TempHome home;
    write(home.root / "Downloads", "a file where the folder should be");
    auto r = transfer::save_download("a.txt", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "保存できませんでした");
  }
}

// A write that fails half-way (here: the file-size limit) leaves neither the
// file nor its temporary behind.
TEST(SaveDownload, FailedWriteLeavesNothing) {
  TempHome home;
  const auto dl = home.root / "Downloads";
  fs::create_directories(dl);
  EXPECT_TRUE(transfertest::with_small_file_limit([] {
    auto r = transfer::save_download("big.bin", std::string(100000, 'b'));
    return !r && r.error().message == "保存できませんでした";
  }));
  EXPECT_TRUE(names_in(dl).empty());
}

// Saves running at once each get a name of their own.
TEST(SaveDownload, ConcurrentSavesPickDifferentNames) {
  TempHome home;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] { ASSERT_TRUE(transfer::save_download("same.txt", std::to_string(i))); });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(names_in(home.root / "Downloads").size(), 8u);
}

TEST(NoReplaceMoves, NeverReplaceATakenName) {
  TempHome home;
  for (auto move : {&transfer::rename_no_replace, &transfer::link_no_replace}) {
    const auto from = home.root / "from";
    const auto to = home.root / "to";
    write(from, "new");
    write(to, "old");
    EXPECT_FALSE(move(from, to));
    EXPECT_EQ(read(to), "old");
    EXPECT_EQ(read(from), "new");
    fs::remove(to);
    EXPECT_TRUE(move(from, to));
    EXPECT_EQ(read(to), "new");
    EXPECT_FALSE(fs::exists(from));
    fs::remove(to);
  }
}
