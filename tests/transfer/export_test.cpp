#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <set>

#include "content.h"
#include "home.h"
#include "rt/files.h"
#include "transfer/jobs/export.h"

namespace fs = std::filesystem;
using transfertest::TempHome;

namespace {

using transfertest::write;

// An extension whose data folder holds `files` (name -> bytes) under "state/".
ext::TransferTarget target(const TempHome& home, const std::string& id,
                           const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, bytes] : files) {
    write(home.config_dir() / "extensions" / id / "state" / name, bytes);
  }
  ext::TransferTarget t;
  t.id = id;
  t.name = "Ext " + id;
  t.folder = home.root / "installed" / id;
  t.backup.data = {"state/"};
  return t;
}

std::set<std::string> ids_of(const std::vector<rt::Json>& skipped) {
  std::set<std::string> out;
  for (const auto& s : skipped) {
    EXPECT_EQ(s["reason"], "設定が大きすぎるため、書き出せませんでした");
    out.insert(s["id"].get<std::string>());
  }
  return out;
}

std::set<std::string> extensions_in(const fs::path& archive) {
  auto entries = transfer::zip::read(rt::read_file(archive).value_or(""));
  EXPECT_TRUE(entries);
  std::set<std::string> out;
  for (const auto& e : *entries) {
    if (e.name.starts_with("extensions/")) {
      out.insert(e.name.substr(11, e.name.find('/', 11) - 11));
    }
  }
  return out;
}

}  // namespace

// Every limit of what an import accepts leaves out the extension that would
// pass it, and only that one (small limits stand in for the real ones).
TEST(ExportLimits, EachLimitLeavesOutOnlyTheExtensionThatPassesIt) {
  struct Case {
    const char* name;
    transfer::Limits limits;
    std::vector<std::vector<std::pair<std::string, std::string>>> files;  // per extension a, b, c, ...
    std::set<std::string> left_out;
  } cases[] = {
      {"its own budget", {1000, 100000, 1 << 20, 100}, {{{"x", std::string(1000, 'a')}}, {{"x", std::string(1001, 'b')}}}, {"b"}},
      {"the archive's content",
       {1000, 2500, 1 << 20, 100},
       {{{"x", std::string(900, 'a')}}, {{"x", std::string(900, 'b')}}, {{"x", std::string(900, 'c')}}, {{"x", "d"}}},
       {"c"}},
      {"the archive's size",
       {1 << 20, 10 << 20, 1 << 20, 100},
       {{{"x", transfertest::random_bytes(600000, 1)}}, {{"x", transfertest::random_bytes(600000, 2)}}, {{"x", std::string(300000, 'c')}}},
       {"b"}},
      {"the entry count",
       {1000, 100000, 1 << 20, 5},
       {{{"1", "a"}, {"2", "a"}, {"3", "a"}}, {{"1", "b"}, {"2", "b"}}, {{"1", "c"}}},
       {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    std::vector<ext::TransferTarget> targets;
    std::set<std::string> all;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const std::string id(1, static_cast<char>('a' + i));
      targets.push_back(target(home, id, c.files[i]));
      all.insert(id);
    }
    auto r = transfer::export_archive(targets, transfer::settings_entry({}, targets), c.limits);
    ASSERT_TRUE(r);
    EXPECT_EQ(ids_of(r->skipped), c.left_out);
    std::set<std::string> carried;
    std::set_difference(all.begin(), all.end(), c.left_out.begin(), c.left_out.end(),
                        std::inserter(carried, carried.begin()));
    EXPECT_EQ(extensions_in(r->path), carried);
  }
}

// Inside a folder item only regular files with names an import accepts are
// carried; links, FIFOs and other names are not, and the rest still goes.
TEST(ExportWalk, CarriesRegularFilesWithAcceptableNames) {
  TempHome home;
  auto t = target(home, "pad", {{"ok.json", "1"}, {"deep/ok.txt", "2"}, {"c:olon", "x"}, {"caf\xe9", "x"}});
  const auto state = home.config_dir() / "extensions" / "pad" / "state";
  ASSERT_EQ(::mkfifo((state / "pipe").c_str(), 0600), 0);
  fs::create_symlink(state / "ok.json", state / "link");
  auto entries = transfer::collect(t, transfer::Budget{1000});
  ASSERT_TRUE(entries);
  std::set<std::string> names;
  for (const auto& e : *entries) {
    names.insert(e.name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"extensions/pad/data/state/ok.json", "extensions/pad/data/state/deep/ok.txt"}));
}

// A file far over the budget is refused after budget + 1 bytes, never read
// whole (this one would not even fit in memory), and a FIFO named as a file
// item is refused without waiting for a writer.
TEST(ExportRead, HugeFilesAndFifosAreRefusedAtOnce) {
  TempHome home;
  auto t = target(home, "pad", {});
  const auto data = home.config_dir() / "extensions" / "pad";
  write(data / "big", "");
  fs::resize_file(data / "big", 1ull << 40);  // sparse
  t.backup.data = {"big"};
  auto big = transfer::collect(t, transfer::Budget{1 << 20});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "設定が大きすぎるため、書き出せませんでした");
  ASSERT_EQ(::mkfifo((data / "pipe").c_str(), 0600), 0);
  t.backup.data = {"pipe"};
  auto pipe = transfer::collect(t, transfer::Budget{1 << 20});
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message, "書き出す設定を読めませんでした");
}
