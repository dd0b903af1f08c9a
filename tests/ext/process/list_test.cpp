// Discovery in both search folders as the running application does it, the
// extension list and the enable switch.
#include <gtest/gtest.h>

#include <fstream>

#include "ext/support/harness.h"

using namespace exttest;

namespace {

// A full "ui" block: "pad" carries it and "plain" has none, so the list test sees these fields
// both filled and at their defaults. The height has a fraction so that rounding to whole pixels
// would show.
const Json FULL_UI{{"dir", "ui"},
                   {"settings", "settings.html"},
                   {"settingsSize", {{"width", 400}, {"height", 300.5}}},
                   {"panel", "panel.html"},
                   {"panelVideo", true}};

// Each test gets its own folders and its own running application, so a switch changed in one test
// can't leak into another. SetUp lays out every folder and the settings first and starts the
// application last.
class List : public ::testing::Test {
 protected:
  void SetUp() override {
    // Beside the program: "pad" (also in the configuration folder, where its
    // second copy is a duplicate) and "tiles" (whose folder there holds only
    // its data).
    install_.add(install_.beside(), "pad", "",
                 Json{{"names", {{"en", "Pad"}, {"ja", "パッド"}}}, {"version", "1.2"}, {"ui", FULL_UI}});
    install_.add(install_.user(), "pad");
    install_.add(install_.beside(), "tiles");
    fs::create_directories(install_.user() / "tiles" / "state");
    install_.add(install_.user(), "plain");
    // Null for this system keeps "nowhere" in the list, marked unavailable. "ghost" below does
    // name a file for it, but the file doesn't exist, and that drops the extension from the list
    // altogether.
    install_.add(install_.user(), "nowhere", "", Json{{"exe", {{"linux", nullptr}, {"macos", "x"}}}});
    install_.add(install_.user(), "ghost", "", Json{{"exe", {{"linux", "bin/none"}}}});
    install_.add(install_.user(), "deflt", "", Json{{"enabledByDefault", true}});
    install_.add(install_.user(), "offd", "", Json{{"enabledByDefault", true}});
    // The real folder lies outside both search folders, so "linked" can be found only through the
    // symbolic link made next.
    auto elsewhere = install_.add(install_.root() / "elsewhere", "linked");
    fs::create_directory_symlink(elsewhere, install_.user() / "linked");
    // Three cases of stored choice: "pad" has no default in its manifest and runs because of this
    // entry, "deflt" has an entry without "enabled", and "offd" contradicts its manifest.
    install_.write_settings(
        Json{{"extensions", {{"pad", {{"enabled", true}}}, {"deflt", Json::object()}, {"offd", {{"enabled", false}}}}}});
    // Must stay last: the folders and settings above have to be in place when the application
    // starts.
    app_ = std::make_unique<App>(install_);
  }

  // Declared before app_ so that it is destroyed after it: the application goes first, then the
  // installation it runs from.
  Install install_;
  std::unique_ptr<App> app_;
};

}  // namespace

TEST_F(List, EachExtensionOnceInDiscoveryOrderWithItsState) {
  auto list = app_->get("/api/ext").json();
  ASSERT_TRUE(list.is_array()) << app_->log();
  std::vector<std::string> ids;
  for (const auto& e : list) {
    ids.push_back(e["id"]);
  }
  // The range built next reads two elements, so a shorter list has to stop the test here.
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 2), (std::vector<std::string>{"pad", "tiles"}))
      << "the folder beside the program first";
  // Only the first two places are checked for order; sorting makes the rest independent of it.
  // Eight different ids were set up and seven remain, without "ghost"; a second "pad" would show
  // up as an extra element.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"deflt", "linked", "nowhere", "offd", "pad", "plain", "tiles"}));

  // The whole object is compared, so a key added to or removed from the list entry fails here too.
  EXPECT_EQ(app_->listed("pad"), (Json{{"connected", true},
                                      {"enabled", true},
                                      {"exit", nullptr},
                                      {"id", "pad"},
                                      {"name", "Fixture pad"},
                                      {"names", {{"en", "Pad"}, {"ja", "パッド"}}},
                                      {"panel", "panel.html"},
                                      {"panelVideo", true},
                                      {"settings", "settings.html"},
                                      {"settingsSize", {{"height", 300.5}, {"width", 400.0}}},
                                      {"state", "running"},
                                      {"unavailable", nullptr},
                                      {"version", "1.2"}}));
  // With no "ui", "names" or "version" in the manifest, the keys are still present: null, false,
  // an empty object or an empty string.
  EXPECT_EQ(app_->listed("plain"), (Json{{"connected", false},
                                        {"enabled", false},
                                        {"exit", nullptr},
                                        {"id", "plain"},
                                        {"name", "Fixture plain"},
                                        {"names", Json::object()},
                                        {"panel", nullptr},
                                        {"panelVideo", false},
                                        {"settings", nullptr},
                                        {"settingsSize", nullptr},
                                        {"state", "stopped"},
                                        {"unavailable", nullptr},
                                        {"version", ""}}));
  EXPECT_EQ(app_->listed("nowhere")["unavailable"], "この OS には対応していません");
  EXPECT_EQ(app_->listed("nowhere")["connected"], false);
  EXPECT_EQ(app_->listed("deflt")["enabled"], true) << "an empty settings entry leaves the manifest's default";
  EXPECT_EQ(app_->listed("offd")["enabled"], false) << "the user's choice wins over the manifest";

  // The path in the message is that of the copy passed over, not of the one in use.
  EXPECT_EQ(app_->count("拡張機能 pad は先に見つけたものを使います（" + (install_.user() / "pad").string() + "）"), 1u)
      << app_->log();
  EXPECT_EQ(app_->count("拡張機能 ghost の実行ファイルが見つからないため、読み込みません"), 1u) << app_->log();
  EXPECT_EQ(app_->count("拡張機能 nowhere は起動しません"), 0u) << "it is not enabled";
  EXPECT_EQ(app_->count("拡張機能を読み込めません"), 0u) << "a data folder is no broken extension\n" << app_->log();
  // Only the second copy of "pad" was refused: the one beside the program runs.
  auto r = wait_report(install_.beside() / "pad");
  ASSERT_TRUE(r);
  // The process runs in its own bin folder. A reported working directory has its links resolved,
  // hence the canonical path on the other side.
  EXPECT_EQ(fs::path((*r)["cwd"].get<std::string>()), fs::canonical(Install::bin(install_.beside() / "pad")));
}

TEST_F(List, TheSwitchStoresTheChoiceAndTellsThePhones) {
  // Connected before the first switch, so that its notification can't be missed.
  Page phone(*app_, Page::Role::Phone);
  // Skips other messages and uses up one "ext-changed" per call, so each call below has to match
  // one switch.
  auto changed = [&] { return phone.next_where([](const Json& m) { return m.value("type", "") == "ext-changed"; }); };

  auto r = app_->post("/api/ext/linked", Json{{"enabled", true}});
  EXPECT_EQ(r.json(), (Json{{"enabled", true}, {"id", "linked"}, {"ok", true}}));
  EXPECT_EQ(changed(), (Json{{"type", "ext-changed"}}));
  // The reply to the switch doesn't wait for the process to connect, so this polls.
  EXPECT_TRUE(wait_until([&] { return app_->connected("linked"); })) << "a linked folder runs like any other";
  EXPECT_EQ((*install_.settings())["extensions"]["linked"], (Json{{"enabled", true}}));

  // The same state again still writes and still tells the phones.
  r = app_->post("/api/ext/linked", Json{{"enabled", true}});
  EXPECT_EQ(r.json()["ok"], true);
  EXPECT_TRUE(changed());

  // One that cannot run here: enabling is refused and nothing is written.
  auto before = install_.settings();
  // A refusal for a known extension is still status 200; "ok" is false and "error" carries the
  // same text as "unavailable" in the list.
  r = app_->post("/api/ext/nowhere", Json{{"enabled", true}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (Json{{"error", "この OS には対応していません"}, {"id", "nowhere"}, {"ok", false}}));
  EXPECT_EQ(install_.settings(), before);
  // Switching off is accepted even for an extension that can't run here.
  r = app_->post("/api/ext/nowhere", Json{{"enabled", false}});
  EXPECT_EQ(r.json(), (Json{{"enabled", false}, {"id", "nowhere"}, {"ok", true}}));
  // The phone saw no "ext-changed" for the refusal: the next one is this one.
  EXPECT_TRUE(changed());

  // An unknown id, unlike a refused one, gets a 404 with a plain text body.
  r = app_->post("/api/ext/nope", Json{{"enabled", true}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found");
  // Taken afresh, because the accepted switch of "nowhere" came after the earlier copy.
  before = install_.settings();
  // A string isn't converted to a boolean: the request fails before the settings or the listed
  // state change.
  r = app_->post("/api/ext/plain", Json{{"enabled", "yes"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("expected a boolean"), std::string::npos) << r.body;
  EXPECT_EQ(install_.settings(), before);
  EXPECT_EQ(app_->listed("plain")["enabled"], false);
}
