// Sound cells through the real program, on a PulseAudio null sink of the
// test's own: which streams play (process, volume), and what the sink hears.

#include <signal.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "ferntile_proc.h"
#include "files/media.h"
#include "pulse.h"
#include "support/xserver.h"

using namespace fttest;
namespace fs = std::filesystem;

namespace {

// Sounds made once with ffmpeg: a long tone in the three formats and a short one.
struct Sounds {
  TempDir dir{"ft-sounds"};
  std::map<std::string, std::string> names;  // "long.wav" -> its content name
  Sounds() {
    auto make = [&](const std::string& file, double seconds, const std::string& codec) {
      auto path = dir.path / file;
      int rc = 1;
      testsupport::run_command("ffmpeg -loglevel error -y -f lavfi -i 'sine=frequency=440:duration=" +
                                   std::to_string(seconds) + "' " + codec + " '" + path.string() + "'",
                               &rc);
      if (rc != 0) throw std::runtime_error("ffmpeg failed for " + file);
      auto bytes = read_file(path);
      names[file] = ferntile::files::content_name(bytes, path.extension().string().substr(1));
    };
    make("long.wav", 8, "");
    make("other.wav", 8, "-af volume=0.5");
    make("short.wav", 0.4, "");
    make("long.mp3", 8, "-c:a libmp3lame");
    make("long.m4a", 8, "-c:a aac");
    // Built here once: in each test's fresh home, every gst-play would
    // first spend a second or more of CPU scanning GStreamer's plugins.
    int rc = 1;
    testsupport::run_command("GST_REGISTRY='" + gst_registry().string() + "' gst-inspect-1.0 playbin >/dev/null", &rc);
    if (rc != 0) throw std::runtime_error("gst-inspect-1.0 failed");
  }
  fs::path gst_registry() const { return dir.path / "gst-registry.bin"; }
};

class Sound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pulse = std::make_unique<Pulse>();
    sounds = std::make_unique<Sounds>();
  }
  static void TearDownTestSuite() {
    pulse.reset();
    sounds.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(pulse->wait_streams([](auto& s) { return s.empty(); }).empty())
        << "a stream of an earlier test plays:\n" << pulse->history();
    auto env = pulse->env();
    env["GST_REGISTRY"] = sounds->gst_registry().string();
    ft = std::make_unique<Ferntile>(Options{.env = env});
    for (const auto& [file, name] : sounds->names) {
      fs::copy_file(sounds->dir.path / file, ft->folder() / "sounds" / name);
    }
  }

  // A cell "c<n>" per action.
  void register_cells(const std::vector<Json>& actions) {
    Json cells = Json::object();
    for (std::size_t i = 0; i < actions.size(); ++i) {
      cells["c" + std::to_string(i)] = {{"action", actions[i]}};
    }
    ft->register_with(config_with(cells));
  }
  static Json sound(const std::string& file, const std::string& mode, Json volume = nullptr) {
    Json a = {{"kind", "sound"}, {"sound", "sounds/" + sounds->names.at(file)}, {"mode", mode}};
    if (!volume.is_null()) a["volume"] = volume;
    return a;
  }
  void press(int cell) {
    ft->from_phone("m1", {{"kind", "press"}, {"profile", "p"}, {"page", "g"}, {"cell", "c" + std::to_string(cell)}});
  }
  // Waits until exactly `n` streams play, each from a child of the program.
  std::vector<Stream> playing(std::size_t n) {
    auto s = pulse->wait_streams([&](const std::vector<Stream>& s) {
      if (s.size() != n) return false;
      auto kids = children_of(ft->pid());
      return std::all_of(s.begin(), s.end(), [&](const Stream& st) {
        return std::find(kids.begin(), kids.end(), st.pid) != kids.end();
      });
    });
    EXPECT_EQ(s.size(), n) << "streams:\n" << pulse->history() << "the program's standard error:\n" << ft->err();
    return s;
  }
  // Waits until the player `pid` has no stream and has exited.
  bool ended(pid_t pid) {
    pulse->wait_streams([&](const std::vector<Stream>& s) {
      return std::none_of(s.begin(), s.end(), [&](const Stream& st) { return st.pid == pid; }) && !alive(pid);
    });
    return !alive(pid);
  }

  static std::unique_ptr<Pulse> pulse;
  static std::unique_ptr<Sounds> sounds;
  std::unique_ptr<Ferntile> ft;
};
std::unique_ptr<Pulse> Sound::pulse;
std::unique_ptr<Sounds> Sound::sounds;

}  // namespace

TEST_F(Sound, ToggleStartsAndStopsAndStartsAgainAfterTheSoundEnded) {
  register_cells({sound("long.wav", "toggle"), sound("short.wav", "toggle")});
  press(0);
  const pid_t first = playing(1).at(0).pid;
  EXPECT_EQ(comm_of(first), "paplay");
  press(0);
  EXPECT_TRUE(ended(first));

  press(1);
  const pid_t short_one = playing(1).at(0).pid;
  // It ends by itself. Its stream goes a moment before its process, and a
  // press in between would find it still playing and stop it.
  ASSERT_TRUE(ended(short_one));
  press(1);  // the ended player does not count as playing
  EXPECT_NE(playing(1).at(0).pid, short_one);
}

TEST_F(Sound, RestartStopsTheOldPlayerAndStartsANewOne) {
  register_cells({sound("long.wav", "restart")});
  press(0);
  const pid_t old = playing(1).at(0).pid;
  press(0);
  auto b = pulse->wait_streams([&](auto& s) { return s.size() == 1 && s[0].pid != old; });
  ASSERT_EQ(b.size(), 1u) << pulse->history();
  EXPECT_NE(b[0].pid, old);
  EXPECT_FALSE(alive(old));  // stopped and waited for before the new one started
}

TEST_F(Sound, OtherModesOverlapAndAToggleOfTheSameFileStopsThemAll) {
  register_cells({sound("long.wav", "overlap"), sound("long.wav", "toggle"), sound("other.wav", "toggle")});
  press(2);
  playing(1);
  press(0);
  press(0);
  press(0);
  playing(4);
  press(1);  // the three copies of long.wav go; other.wav plays on
  auto left = playing(1);
  EXPECT_EQ(left.size(), 1u);
}

TEST_F(Sound, StopAllStopsEverySound) {
  register_cells({sound("long.wav", "toggle"), sound("long.mp3", "overlap"), {{"kind", "sound"}, {"mode", "stopAll"}}});
  press(0);
  press(1);
  press(1);
  playing(3);
  press(2);
  playing(0);
}

TEST_F(Sound, StreamVolumeIsTheActions) {
  struct Case {
    Json volume;
    unsigned expected;
  } cases[] = {{25, 16384}, {150, 65536}, {-5, 65536}, {nullptr, 65536}, {"50", 65536}, {50.0, 65536}, {0, 0}};
  std::vector<Json> actions;
  for (const auto& c : cases) actions.push_back(sound("long.wav", "toggle", c.volume));
  register_cells(actions);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    press(static_cast<int>(i));
    auto s = playing(1);
    EXPECT_EQ(s.at(0).volume, cases[i].expected) << cases[i].volume.dump();
    press(static_cast<int>(i));
    playing(0);
  }
}

TEST_F(Sound, M4aPlaysThroughGstPlayAtTheActionsVolume) {
  register_cells({sound("long.m4a", "toggle", 50)});
  press(0);
  // gst-play's sink first opens a silent probe stream at the server's
  // default volume; the watch leaves it out. The stream that plays may be
  // announced before its volume is set: it is waited for at the asked one.
  auto s = playing(1);
  EXPECT_EQ(comm_of(s.at(0).pid), "gst-play-1.0");
  s = pulse->wait_streams([](const std::vector<Stream>& s) { return s.size() == 1 && s[0].volume == 32768u; });
  ASSERT_EQ(s.size(), 1u) << pulse->history();
  EXPECT_EQ(s[0].volume, 32768u) << pulse->history();
  press(0);
  playing(0);
}

TEST_F(Sound, TheSinkHearsTheTone) {
  register_cells({sound("long.mp3", "toggle")});
  EXPECT_LT(pulse->monitor_rms(1), 50);  // silence before
  press(0);
  playing(1);
  // The null sink fills its monitor in blocks of up to 2 s. The tone's
  // amplitude is 1/8 of full scale: an RMS of about 2900 while it plays.
  EXPECT_GT(pulse->monitor_rms(3), 1000);
}

TEST_F(Sound, RefusedSoundsAreToastsOnThePressingPhone) {
  fs::remove(ft->folder() / "sounds" / sounds->names.at("short.wav"));
  struct Case {
    Json action;
    std::string text;
  } cases[] = {
      {{{"kind", "sound"}, {"sound", "sounds"}}, "音が選ばれていません"},
      {{{"kind", "sound"}, {"sound", "sounds/"}}, "音のファイル名が正しくありません"},
      {{{"kind", "sound"}, {"sound", "img/0123456789abcdef.wav"}}, "音が選ばれていません"},
      {{{"kind", "sound"}, {"sound", 5}}, "音が選ばれていません"},
      {{{"kind", "sound"}, {"sound", "sounds/../x.wav"}}, "音のファイル名が正しくありません"},
      {{{"kind", "sound"}, {"sound", "sounds/0123456789abcdef.ogg"}}, "音のファイル名が正しくありません"},
      {sound("short.wav", "toggle"), "音のファイルが見つかりません。選び直してください"},
  };
  std::vector<Json> actions;
  for (const auto& c : cases) actions.push_back(c.action);
  register_cells(actions);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    press(static_cast<int>(i));
    EXPECT_EQ(ft->payload("toast"), Json({{"type", "ext-send"}, {"to", "m1"}, {"payload", {{"kind", "toast"}, {"text", cases[i].text}}}}));
    EXPECT_TRUE(ft->wait_for_stderr("ferntile: sound: " + cases[i].text + "\n"));
  }
}

TEST_F(Sound, TheHostsStopEndsEveryPlayer) {
  register_cells({sound("long.wav", "overlap"), sound("long.m4a", "toggle")});
  press(0);
  press(0);
  press(1);
  auto players = playing(3);
  ft->close_stdin();
  ASSERT_EQ(ft->wait_exit(2s), 0);
  // The host then kills the extension's process group.
  ASSERT_EQ(kill(-ft->pid(), SIGKILL), 0);
  // A killed player's stream goes as it closes its files, a moment before
  // the process itself is gone: wait for both.
  for (const auto& p : players) {
    EXPECT_TRUE(ended(p.pid)) << p.pid << "\n" << pulse->history();
  }
}
