// The file chooser: zenity under Xvfb, driven with xdotool as a user would
// (Ctrl+L, the path, Return).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "ferntile_proc.h"
#include "files/media.h"
#include "support/xserver.h"

using namespace fttest;
namespace fs = std::filesystem;
using testsupport::run_command;

namespace {

class Chooser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display = std::make_unique<testsupport::XServer>(testsupport::XServer::start(testsupport::XServer::Kind::Xvfb, 1280, 1024));
  }
  static void TearDownTestSuite() { display.reset(); }

  // No D-Bus session here: GTK's settings stay in memory instead of warning.
  Ferntile ft{{.env = {{"GSETTINGS_BACKEND", "memory"}}}};
  TempDir files{"ft-pick"};
  static std::unique_ptr<testsupport::XServer> display;

  void pick(int req_id, const std::string& what, const std::string& title) {
    ft.from_host({{"kind", "pick-file"}, {"reqId", req_id}, {"what", what}, {"title", title}, {"extra", 1}});
  }

  // The chooser's window, once it is on screen. zenity needs over half a
  // second of CPU to show it, many seconds on a loaded two-core machine.
  std::string window_named(const std::string& name) {
    int rc = 0;
    auto out = run_command("timeout 30 xdotool search --sync --onlyvisible --name '^" + name + "$' 2>/dev/null | head -1",
                           &rc);
    std::string id(out.substr(0, out.find('\n')));
    EXPECT_FALSE(id.empty()) << "no window " << name;
    run_command("xdotool windowfocus --sync " + id);
    return id;
  }

  Json picked(int req_id, std::chrono::milliseconds limit = 5s) {
    return ft.wait_for(
        [&](const Json& v) { return v.value("type", "") == "ext-send" && v["payload"].value("reqId", -1) == req_id; },
        limit);
  }

  // Pastes the path into the location bar and confirms it. Typed key by
  // key, the path races GTK's completion, which lists a folder in the
  // background and can insert the rest of a name between two keys
  // ("/tmp/ft-pick-S5EXLX/5EXLX/pipe.png"); a paste is one insertion.
  // A paste can miss the entry while the dialog is busy, so it is done
  // again until the reply: "/" opens the location bar (or types into it),
  // Ctrl+A and Ctrl+V replace whatever it holds. The first Return may only
  // close the completion popup, so each paste gets several.
  Json choose_path(int req_id, const std::string& path) {
    // xclip serves the clipboard from the background until another owner
    // takes it or the display goes; reading it back shows it is served. The
    // last test's xclip may answer until the new one has taken over.
    run_command("printf %s '" + path + "' | xclip -selection clipboard >/dev/null 2>&1");
    std::string served;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if ((served = run_command("xclip -o -selection clipboard")) == path) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(served, path);
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      run_command("xdotool key slash ctrl+a ctrl+v");
      for (int i = 0; i < 3; ++i) {
        run_command("xdotool key Return");
        auto found = ft.find(
            [&](const Json& v) { return v.value("type", "") == "ext-send" && v["payload"].value("reqId", -1) == req_id; },
            600ms);
        if (found) {
          return *found;
        }
      }
    }
    ADD_FAILURE() << "no reply to " << req_id << "; stderr: " << ft.err();
    return nullptr;
  }

  // Closes the chooser with Escape. A dialog just shown may not take keys
  // yet (a loaded machine maps it before GTK listens), so the key is pressed
  // again until the reply comes.
  Json cancel(int req_id) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      run_command("xdotool key Escape");
      if (auto found = ft.find(
              [&](const Json& v) { return v.value("type", "") == "ext-send" && v["payload"].value("reqId", -1) == req_id; },
              600ms)) {
        return *found;
      }
    }
    ADD_FAILURE() << "no reply to " << req_id << "; stderr: " << ft.err();
    return nullptr;
  }
};
std::unique_ptr<testsupport::XServer> Chooser::display;

}  // namespace

// The chooser's filter as GTK itself applies it: every managed name in any
// case, digits as they are, nothing else.
TEST(ChooserFilter, GtkOffersEveryManagedNameInAnyCase) {
  const char* dir = std::getenv("FT_SUPPORT_DIR");
  ASSERT_NE(dir, nullptr);
  auto offered = [&](ferntile::files::MediaKind kind, const std::vector<std::string>& names) {
    std::string cmd = std::string("/usr/bin/python3 ") + dir + "/gtk_filter.py '" + ferntile::files::chooser_filter(kind) + "'";
    for (const auto& n : names) {
      cmd += " '" + n + "'";
    }
    return run_command(cmd + " 2>/dev/null");
  };
  EXPECT_EQ(offered(ferntile::files::MediaKind::Sound,
                    {"LOUD.MP3", "clip.M4A", "a.mp3", "Mixed.Mp3", "b.Wav", "c.txt", "d.mp4", "e.mp33", "f.m4v"}),
            "LOUD.MP3\nclip.M4A\na.mp3\nMixed.Mp3\nb.Wav\n");
  EXPECT_EQ(offered(ferntile::files::MediaKind::Image, {"X.PNG", "y.jpeg", "z.JPG", "w.Gif", "v.WEBP", "u.bmp", "t.svg"}),
            "X.PNG\ny.jpeg\nz.JPG\nw.Gif\nv.WEBP\nu.bmp\n");
}

TEST_F(Chooser, APickedPictureIsStoredUnderItsContentNameAndAnotherPickWaits) {
  const std::string bytes = "\x89PNG fake picture";
  write_file(files.path / "My Photo.PNG", bytes);
  pick(7, "image", "Pick \"the\" 画像");
  window_named("Pick the 画像");
  // Only one chooser at a time: the second is answered at once.
  pick(8, "image", "again");
  EXPECT_EQ(picked(8, 2s)["payload"],
            Json({{"kind", "picked"}, {"what", "image"}, {"reqId", 8}, {"error", "ほかのファイルを選んでいるところです"}}));

  auto line = choose_path(7, (files.path / "My Photo.PNG").string());
  const std::string name = ferntile::files::content_name(bytes, "png");
  EXPECT_EQ(line, Json({{"type", "ext-send"},
                        {"to", "host"},
                        {"payload", {{"kind", "picked"}, {"what", "image"}, {"reqId", 7}, {"src", "img/" + name}, {"name", "My Photo.PNG"}}}}));
  EXPECT_EQ(read_file(ft.folder() / "ui" / "img" / name), bytes);

  // Free again once the reply is out.
  pick(9, "sound", "");
  window_named("効果音を選ぶ");
  EXPECT_EQ(cancel(9)["payload"], Json({{"kind", "picked"}, {"what", "sound"}, {"reqId", 9}, {"cancel", true}}));
}

TEST_F(Chooser, AFifoOrALinkToADeviceIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo((files.path / "pipe.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", files.path / "zero.png");
  pick(1, "image", "fifo");
  window_named("fifo");
  EXPECT_EQ(choose_path(1, (files.path / "pipe.png").string())["payload"]["error"],
            "ファイルを読めません（ふつうのファイルではありません）");
  pick(2, "image", "zero");
  window_named("zero");
  EXPECT_EQ(choose_path(2, (files.path / "zero.png").string())["payload"]["error"],
            "ファイルを読めません（ふつうのファイルではありません）");
  EXPECT_TRUE(fs::is_empty(ft.folder() / "ui" / "img"));
}

TEST_F(Chooser, AnUnknownKindGetsNoReply) {
  pick(3, "video", "x");
  pick(4, "image", "known");
  window_named("known");
  cancel(4);
  for (const auto& l : ft.lines()) {
    EXPECT_NE(l["payload"].value("reqId", -1), 3);
  }
}

// A chooser nobody would see is an error at once, never a wait for a choice
// that cannot come: no display at all, a display zenity cannot open, or
// Quillmar's own display that nobody looks at (here a real one).
TEST_F(Chooser, WhereNobodySeesItItIsAnErrorNotAWait) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string error;
  };
  testsupport::UnusedDisplay nobody;
  const Case cases[] = {
      {"no display", {}, {"DISPLAY", "WAYLAND_DISPLAY"}, "ファイルを選ぶ画面を出せません（この PC に見える画面がありません）"},
      {"a display nobody runs", {{"DISPLAY", nobody.display()}}, {"WAYLAND_DISPLAY"},
       "ファイルを選ぶ画面を出せません（cannot open display: " + nobody.display() + "）"},
      {"quillmar's own display", {{"QUILLMAR_HIDDEN_DISPLAY", "1"}, {"GSETTINGS_BACKEND", "memory"}}, {},
       "ファイルを選ぶ画面を出せません（Quillmar は見えない画面で動いています）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ferntile other({.env = c.env, .unset = c.unset});
    other.from_host({{"kind", "pick-file"}, {"reqId", "r"}, {"what", "sound"}, {"title", "t"}});
    auto line = other.payload("picked", 10s);
    EXPECT_EQ(line["payload"], Json({{"kind", "picked"}, {"what", "sound"}, {"reqId", "r"}, {"error", c.error}}));
  }
}
