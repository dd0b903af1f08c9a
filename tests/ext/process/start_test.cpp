// What an extension sees of its start, and its configuration kept across starts.
#include <gtest/gtest.h>

#include "ext/support/harness.h"

using namespace exttest;

TEST(Start, TheExtensionStartsAsTheChannelPromises) {
  Install install;
  auto folder = install.add(install.user(), "fx", "", Json{{"enabledByDefault", true}});
  App app(install);
  auto r = wait_report(folder);
  ASSERT_TRUE(r) << app.log();
  // The fixture stores its first input line as raw text, so this compares a string: key order and
  // spacing count, and with nothing saved "config" must be there as null.
  EXPECT_EQ((*r)["first"], R"({"config":null,"type":"ext-registered"})");
  EXPECT_EQ((*r)["pgid"], (*r)["pid"]) << "its own process group, which it leads";
  EXPECT_EQ(fs::path((*r)["cwd"].get<std::string>()), fs::canonical(Install::bin(folder)));
  EXPECT_EQ((*r)["extId"], "fx");
  EXPECT_EQ((*r)["args"], Json::array());
  // The fixture leaves out the descriptor it lists with, so a fourth number here is one inherited
  // from the host.
  EXPECT_EQ((*r)["fds"], Json::array({0, 1, 2}));
  EXPECT_EQ((*r)["signals"]["ignored"], Json::array()) << "SIGPIPE and every other signal at its default";
  EXPECT_EQ((*r)["signals"]["handled"], Json::array());
  EXPECT_EQ((*r)["signals"]["blocked"], Json::array());
  EXPECT_TRUE(app.connected("fx"));
  EXPECT_NE(app.log().find("拡張機能 fx を起動しました（pid " + std::to_string((*r)["pid"].get<int>()) + "）"),
            std::string::npos)
      << app.log();
}

TEST(Start, ASavedConfigurationIsHandedBackAtTheNextStart) {
  Install install;
  auto folder = install.add(install.user(), "fx", "", Json{{"enabledByDefault", true}});
  App app(install);
  auto first = wait_report(folder);
  ASSERT_TRUE(first) << app.log();
  Page host(app, Page::Role::Desktop);
  // The fixture prints each entry of "lines" as a line of its own output, so the save reaches the
  // host from the extension, not from the page.
  host.command("fx", "write", Json{{"lines", {Json{{"type", "ext-config-save"}, {"config", {{"pads", {1, 2}}}}}}}});
  ASSERT_TRUE(wait_until([&] {
    auto s = install.settings();
    return s && (*s)["extensions"]["fx"].value("config", Json()) == Json{{"pads", {1, 2}}};
  })) << app.log();

  // Only a new process reads a new first line, hence off and on again, once the settings hold the
  // save.
  ASSERT_TRUE(app.set_enabled("fx", false));
  ASSERT_TRUE(app.set_enabled("fx", true));
  // The first run's report.json stays until the second renames its own over it; the old pid tells
  // them apart.
  auto second = wait_report(folder, (*first)["pid"]);
  ASSERT_TRUE(second) << app.log();
  EXPECT_EQ((*second)["first"], R"({"config":{"pads":[1,2]},"type":"ext-registered"})");

  // Saving nothing removes the configuration and keeps the user's choice.
  host.command("fx", "write", Json{{"lines", {Json{{"type", "ext-config-save"}}}}});
  // The whole entry is compared, so a "config" left as null would fail too; "enabled" comes from
  // the switch above.
  ASSERT_TRUE(wait_until([&] {
    auto s = install.settings();
    return s && (*s)["extensions"]["fx"] == Json{{"enabled", true}};
  })) << install.settings().value_or(Json()).dump();
}
