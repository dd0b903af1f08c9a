// The configuration folder full, then read-only: a 64 KiB tmpfs mounted over
// it in a mount namespace of this test program's own. Saves that fail say why,
// change nothing and leave nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "rt/json.h"
#include "support/program.h"

using namespace std::chrono_literals;
using testsupport::Program;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FullFolder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Mounts made here stay in this process and the programs it starts.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  }

  void SetUp() override {
    dir_ = fs::path(home_.root) / "Quillmar";
    fs::create_directory(dir_);
    ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << std::strerror(errno);
    mounted_ = true;
    program_ = std::make_unique<Program>(Program::Options{.config_root = home_.root});
  }

  void TearDown() override {
    program_.reset();
    if (mounted_) {
      ::umount2(dir_.c_str(), MNT_DETACH);
    }
  }

  // Fills what is left of the folder.
  void fill() {
    int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    static const char block[4096] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
    ::close(fd);
  }
  void make_room() { fs::remove(dir_ / "filler"); }
  // A read-only view of the folder stacked on it: the program holds files of
  // the folder open for writing, so the tmpfs itself cannot become read-only.
  void read_only(bool ro) {
    if (ro) {
      ASSERT_EQ(::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      ASSERT_EQ(::mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
          << std::strerror(errno);
    } else {
      ASSERT_EQ(::umount2(dir_.c_str(), 0), 0) << std::strerror(errno);
    }
  }

  testsupport::HttpReply post(const std::string& path, const std::string& body) {
    return testsupport::http(program_->port(), "POST", path, program_->key(), body);
  }
  rt::Json state() { return testsupport::http(program_->port(), "GET", "/api/state", program_->key()).json(); }

  testsupport::TempHome home_;
  fs::path dir_;
  bool mounted_ = false;
  std::unique_ptr<Program> program_;
};

}  // namespace

TEST_F(FullFolder, SwitchesWhoseSaveFailsSayWhyAndStayAsTheFileHasThem) {
  fill();
  struct Case {
    const char* path;
    const char* body;
    const char* field;
    bool before;
  } cases[] = {
      {"/api/cursor", R"({"show":false})", "showCursor", true},
      {"/api/pen", R"({"on":false})", "penPressure", true},
      {"/api/high-fps", R"({"on":true})", "highFps", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = post(c.path, c.body);
    ASSERT_EQ(r.status, 200) << program_->log();
    auto v = r.json();
    EXPECT_EQ(v["ok"], false) << r.body;
    EXPECT_NE(v.value("error", "").find("No space left on device"), std::string::npos) << r.body;
    EXPECT_EQ(v[c.field], c.before) << r.body;  // the page shows the switch as it still is
  }
  auto st = state();
  EXPECT_EQ(st["showCursor"], true);
  EXPECT_EQ(st["highFps"], false);
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));

  // With room again the switch is saved and changes.
  make_room();
  auto r = post("/api/cursor", R"({"show":false})");
  EXPECT_EQ(r.json(), rt::Json::parse(R"({"ok":true,"showCursor":false})")) << r.body;
  EXPECT_EQ(state()["showCursor"], false);
  EXPECT_EQ(rt::Json::parse(read_text(dir_ / "settings.json"))["showCursor"], false);
}

TEST_F(FullFolder, AFailedSaveLeavesNoTemporaryFileAndTheNextOneTellsItsOwnCause) {
  fill();
  auto r = post("/api/cursor", R"({"show":false})");
  EXPECT_NE(r.json().value("error", "").find("No space left on device"), std::string::npos) << r.body;
  EXPECT_EQ(post("/api/key/regenerate", "{}").json()["ok"], false);
  // Nothing was left behind to fill the folder further...
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "access_key.tmp"));
  // ...or to stand in the way of the next save: read-only now, the error
  // names that, not a temporary file that already exists.
  read_only(true);
  r = post("/api/cursor", R"({"show":false})");
  EXPECT_NE(r.json().value("error", "").find("Read-only file system"), std::string::npos) << r.body;
  read_only(false);
}

TEST_F(FullFolder, KeyRegenerationWhoseSaveFailsKeepsTheOldKeyAndThePhones) {
  const std::string old_key = program_->key();
  testsupport::WsPage phone(program_->port(), old_key);
  phone.register_mobile();
  fill();
  auto r = post("/api/key/regenerate", "{}");
  ASSERT_EQ(r.status, 200) << program_->log();
  auto v = r.json();
  EXPECT_EQ(v["ok"], false) << r.body;
  EXPECT_NE(v.value("error", "").find("No space left on device"), std::string::npos) << r.body;
  EXPECT_EQ(read_text(dir_ / "access_key"), old_key);
  // The key the next start reads is the one in use, and nobody was cut off.
  EXPECT_EQ(testsupport::http(program_->port(), "GET", "/api/state", old_key).status, 200);
  EXPECT_FALSE(phone.ended_by_server(500ms));

  make_room();
  r = post("/api/key/regenerate", "{}");
  EXPECT_EQ(r.json(), rt::Json::parse(R"({"ok":true})")) << r.body;
  const std::string new_key = read_text(dir_ / "access_key");
  EXPECT_NE(new_key, old_key);
  EXPECT_EQ(testsupport::http(program_->port(), "GET", "/api/state", old_key).status, 403);
  EXPECT_EQ(testsupport::http(program_->port(), "GET", "/api/state", new_key).status, 200);
  EXPECT_TRUE(phone.ended_by_server());
}
