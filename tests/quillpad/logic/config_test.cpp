// The configuration file: the hand-over of the host's copy, unreadable files,
// no folder, and a save that never follows a link left at the temporary name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "extensions/quillpad/src/config.h"
#include "rt/files.h"
#include "support/process.h"

namespace fs = std::filesystem;
using rt::Json;

namespace {

class ConfigFile : public ::testing::Test {
 protected:
  Json load(const Json& carried) { return load_whole(carried).value; }
  quillpad::LoadedConfig load_whole(const Json& carried) {
    return quillpad::load_config(dir, carried, [this](const std::string& t) { reports.push_back(t); });
  }
  // Nothing when the save worked, else its message.
  static std::optional<std::string> save(const std::optional<fs::path>& dir, const Json& value) {
    auto saved = quillpad::save_config(dir, value);
    return saved ? std::nullopt : std::optional<std::string>(saved.error().message);
  }
  std::string file_text() { return rt::read_file(dir / "config.json").value_or("(none)"); }

  testsupport::TempHome home;
  fs::path dir = fs::path(home.root) / "Quillmar" / "extensions" / "quillpad";
  std::vector<std::string> reports;
};

}  // namespace

TEST_F(ConfigFile, TheHostsCopyIsHandedOverOnce) {
  const Json carried = {{"profiles", Json::array({{{"b", 1}, {"a", 2}}})}};
  EXPECT_EQ(load(carried), carried);
  EXPECT_EQ(file_text(), "{\n  \"profiles\": [\n    {\n      \"a\": 2,\n      \"b\": 1\n    }\n  ]\n}");
  EXPECT_EQ(reports, std::vector<std::string>{"Quillmar の settings.json の設定を " + (dir / "config.json").string() +
                                              " に引き継ぎました"});
  reports.clear();
  EXPECT_EQ(load({{"profiles", "newer host copy"}}), carried);  // the file wins from now on
  EXPECT_TRUE(reports.empty());
}

TEST_F(ConfigFile, NothingCarriedWritesNothing) {
  EXPECT_EQ(load(nullptr), nullptr);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(reports.empty());
}

TEST_F(ConfigFile, AnInvalidFileGivesNullAndStays) {
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << "{\"profiles\": [";
  EXPECT_EQ(load({{"profiles", Json::array({1})}}), nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("設定を読めません（" + (dir / "config.json").string() + "）: ")) << reports[0];
  EXPECT_EQ(file_text(), "{\"profiles\": [");
}

TEST_F(ConfigFile, AFileThatCannotBeReadGivesNull) {
  fs::create_directories(dir / "config.json");  // a folder where the file should be
  EXPECT_EQ(load({{"profiles", Json::array({1})}}), nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("設定を読めません（")) << reports[0];
}

TEST_F(ConfigFile, WithoutAFolderLoadingGivesNullAndSavingFails) {
  EXPECT_EQ(quillpad::load_config(std::nullopt, {{"profiles", Json::array({1})}}, [](const std::string&) {}).value,
            nullptr);
  EXPECT_EQ(save(std::nullopt, Json::object()), "設定の置き場所が分かりません");
}

TEST_F(ConfigFile, AFailedHandOverIsReportedAndTheCopyUsed) {
  fs::create_directories(dir / "config.json.tmp" / "blocker");  // the save cannot create its temporary file
  const Json carried = {{"profiles", Json::array({1})}};
  EXPECT_EQ(load(carried), carried);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("設定を引き継げません: 設定を保存できません（")) << reports[0];
  EXPECT_FALSE(fs::exists(dir / "config.json"));
}

TEST_F(ConfigFile, AFolderThatCannotBeMadeFailsTheSave) {
  std::ofstream(fs::path(home.root) / "Quillmar") << "a file, not a folder";
  auto failed = save(dir, Json::object());
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->starts_with("設定のフォルダを作れません（")) << *failed;
}

// Under an open umask the configuration and the folders made for it are the
// user's alone, and a save over a file that is too wide makes it the user's.
TEST_F(ConfigFile, TheFileAndItsFoldersArePrivateUnderAnOpenUmask) {
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const mode_t before = ::umask(0);
  auto saved = save(dir, {{"profiles", Json::array()}});
  ::umask(before);
  ASSERT_EQ(saved, std::nullopt);
  EXPECT_EQ(mode_of(dir / "config.json"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir.parent_path()), 0700u);

  ::chmod((dir / "config.json").c_str(), 0666);
  ::umask(0);
  saved = save(dir, {{"profiles", Json::array({1})}});
  ::umask(before);
  ASSERT_EQ(saved, std::nullopt);
  EXPECT_EQ(mode_of(dir / "config.json"), 0600u);
}

TEST_F(ConfigFile, ALinkAtTheTemporaryNameIsNeverFollowed) {
  fs::create_directories(dir);
  const fs::path victim = fs::path(home.root) / "victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, dir / "config.json.tmp");
  EXPECT_EQ(save(dir, {{"profiles", Json::array({1})}}), std::nullopt);
  EXPECT_EQ(rt::read_file(victim).value_or(""), "keep me");
  EXPECT_EQ(file_text(), "{\n  \"profiles\": [\n    1\n  ]\n}");
  EXPECT_FALSE(fs::is_symlink(dir / "config.json"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "config.json.tmp")));

  std::ofstream(dir / "config.json.tmp") << "left over";  // a leftover file is replaced too
  EXPECT_EQ(save(dir, Json::array()), std::nullopt);
  EXPECT_EQ(file_text(), "[]");
}

TEST_F(ConfigFile, AFailedSaveLeavesTheFileAsItWas) {
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << "{\"old\": true}";
  fs::create_directories(dir / "config.json.tmp" / "blocker");  // cannot be removed or created over
  auto failed = save(dir, {{"new", true}});
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->starts_with("設定を保存できません（")) << *failed;
  EXPECT_EQ(file_text(), "{\"old\": true}");
}

// A layout that lost one character is not lost to the first save: the file as
// it was goes to config.json.broken (0600), once, and the save goes on.
TEST_F(ConfigFile, AnUnreadableFileIsKeptBeforeTheFirstSave) {
  fs::create_directories(dir);
  const std::string broken = "{\"profiles\": [{\"id\": \"p1\", \"name\": \"Paint\" \"layers\": []}]}";
  std::ofstream(dir / "config.json") << broken;
  const auto loaded = load_whole(nullptr);
  EXPECT_EQ(loaded.value, nullptr);
  ASSERT_TRUE(loaded.unreadable.has_value());
  EXPECT_NE(loaded.unreadable->find("parse error"), std::string::npos) << *loaded.unreadable;
  EXPECT_EQ(file_text(), broken);

  auto saved = quillpad::save_config(dir, {{"profiles", Json::array({1})}});
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->kept, dir / "config.json.broken");
  EXPECT_EQ(rt::read_file(dir / "config.json.broken").value_or(""), broken);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "config.json.broken").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file_text(), "{\n  \"profiles\": [\n    1\n  ]\n}");

  // The next save replaces a readable file: the kept copy stays the old one.
  saved = quillpad::save_config(dir, {{"profiles", Json::array({2})}});
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->kept, std::nullopt);
  EXPECT_EQ(rt::read_file(dir / "config.json.broken").value_or(""), broken);
}

TEST_F(ConfigFile, WhenTheUnreadableFileCannotBeKeptNothingIsSaved) {
  fs::create_directories(dir / "config.json.broken" / "blocker");  // the copy cannot be renamed there
  std::ofstream(dir / "config.json") << "{\"profiles\": [";
  auto failed = save(dir, {{"profiles", Json::array({1})}});
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->starts_with("設定を保存できません（config.json の控えを作れません: ")) << *failed;
  EXPECT_EQ(file_text(), "{\"profiles\": [");
}
