// The portal path against KDE Plasma's own desktop portal (xdg-desktop-portal
// with xdg-desktop-portal-kde) on a headless KWin: the program asks KDE only
// for what it offers, restores the cast the user granted before, and every
// wait ends with a word for the user. KWin's --virtual backend starts a cast
// but records no picture into it (only its DRM backend does), so here the
// cast ends in the set-up's clear failure rather than in pictures.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "rt/files.h"
#include "rt/json.h"
#include "support/gnome_session.h"
#include "support/process.h"
#include "support/program.h"
#include "support/xserver.h"

using namespace std::chrono_literals;

namespace {

// The bed's programs scripts/install-deps brings; a machine without one of
// them skips these tests, saying which, rather than failing them.
std::string missing_program() {
  for (const char* p : {"/usr/bin/kwin_wayland", "/usr/libexec/xdg-desktop-portal",
                        "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde", "/usr/bin/pipewire",
                        "/usr/bin/wireplumber", "/usr/bin/gdbus", "/usr/bin/dbus-run-session"}) {
    if (::access(p, X_OK) != 0) {
      return p;
    }
  }
  return {};
}

class Kwin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (missing_program().empty()) {
      session_.emplace(testsupport::KwinSession::start(1280, 720));
    }
  }
  static void TearDownTestSuite() { session_.reset(); }
  void SetUp() override {
    if (const auto missing = missing_program(); !missing.empty()) {
      GTEST_SKIP() << "the headless KDE Plasma bed needs " << missing << " (scripts/install-deps installs it)";
    }
  }
  static std::optional<testsupport::KwinSession> session_;
};
std::optional<testsupport::KwinSession> Kwin::session_;

using testsupport::get_json;

// The set-up's state once it is no longer preparing (within `limit`); the
// display list must answer at every look meanwhile.
rt::Json setup_outcome_displays_answering(testsupport::Program& q, std::chrono::milliseconds limit) {
  return testsupport::setup_outcome(q, limit, [&] {
    EXPECT_EQ(testsupport::http(testsupport::HttpPeer{.port = q.port(), .limit = 2000ms},
                                testsupport::HttpRequest{.method = "GET", .target = "/api/displays", .key = q.key()})
                  .status,
              200)
        << "the display list answers while the set-up waits";
  });
}

// What the phone is told once it sent its screen.
rt::Json phone_told(testsupport::Program& q) {
  testsupport::WsPage phone(q.port(), q.key());
  phone.register_mobile();
  phone.send(rt::Json{{"type", "device-info"}, {"screenW", 2532}, {"screenH", 1170}, {"refreshHz", 60}});
  return phone.next_of_skipping("vd-error", 10s);
}

std::string file_text(const std::string& path) {
  auto t = rt::read_file(path, 4096);
  return t ? *t : std::string();
}

}  // namespace

TEST_F(Kwin, ThePortalPathAsksKdeForAMonitorCastRestoresTheKeptGrantAndSaysWhereItStops) {
  // The grant a user gave in an earlier run, in the portal's permission store
  // and, as its restore token, in the configuration folder.
  const std::string granted = testsupport::run_command(
      "/usr/bin/python3 " + std::string(QM_SOURCE_DIR) + "/tests/platform/kwin/grant_screencast.py 0x0");
  ASSERT_EQ(granted.size(), 37u) << granted;
  testsupport::TempHome home;
  const std::string dir = home.root + "/Quillmar";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(rt::write_file_atomic(dir + "/portal-screencast-token", granted, 0600).ok());

  testsupport::Program::Options o;
  o.config_root = home.root;
  testsupport::Program q(o);
  EXPECT_TRUE(q.wait_log("through the desktop portal, which offers screen casts of monitor, window "
                         "(AvailableSourceTypes 3), no virtual source; input: keyboard, pointer, touchscreen "
                         "(AvailableDeviceTypes 7)"))
      << q.log();
  EXPECT_EQ(get_json(q, "/api/permissions"),
            rt::Json::parse(R"({"accessibility":"granted","screenCapture":"granted",)"
                            R"("screenCaptureLimit":"portal-no-virtual"})"));

  // KDE restores the cast from the grant (without it, its dialog would come
  // and, on this bed, fail at once), the front-end keeps the grant under its
  // token, and the cast's missing first picture ends the wait with its reason.
  auto setup = setup_outcome_displays_answering(q, 20s);
  EXPECT_EQ(setup.value("state", ""), "failed") << setup.dump();
  EXPECT_EQ(setup.value("message", ""), "スマホに映すモニターを用意できませんでした") << setup.dump();
  EXPECT_NE(setup.value("detail", "").find("no picture from the screen-cast stream"), std::string::npos)
      << setup.dump();
  const std::string next = file_text(dir + "/portal-screencast-token");
  EXPECT_EQ(next, granted) << "the token of the restored grant stays";
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/portal-screencast-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto told = phone_told(q);
  EXPECT_EQ(told.value("failed", ""), "スマホに映すモニターを用意できませんでした") << told.dump();
}

TEST_F(Kwin, WithoutAGrantKdesOwnDialogDecidesAndItsAnswerIsSaid) {
  testsupport::TempHome home;
  testsupport::Program::Options o;
  o.config_root = home.root;
  testsupport::Program q(o);
  // KDE's screen chooser cannot show on this bed and answers no at once; a
  // real one waits for the user, as long as the portal lets it.
  auto setup = setup_outcome_displays_answering(q, 20s);
  EXPECT_EQ(setup.value("state", ""), "failed") << setup.dump();
  EXPECT_NE(setup.value("detail", "").find("the user said no"), std::string::npos) << setup.dump();
  EXPECT_FALSE(std::filesystem::exists(q.config_dir() + "/portal-screencast-token"));
}
