// The main loop of the real program over its standard input and output.

#include <gtest/gtest.h>

#include "ferntile_proc.h"

using namespace fttest;

namespace {

// A phone's press on cell p/g/<cell>, the same path that the toggles lists use as key. With hold
// set it is a long press.
Json press(const std::string& cell, bool hold = false) {
  return Json{{"kind", "press"}, {"profile", "p"}, {"page", "g"}, {"cell", cell}, {"hold", hold}};
}

}  // namespace

TEST(Loop, WithoutExtIdItSaysWhereItBelongsAndExits) {
  Ferntile ft({.set_ext_id = false});
  EXPECT_EQ(ft.wait_exit(), 0);
  EXPECT_EQ(ft.err(), "FERNTILE は Quillmar から起動されます（extensions/ferntile/ に置いてください）\n");
  EXPECT_EQ(ft.raw_out(), "");
}

TEST(Loop, EndOfInputEndsItAtOnce) {
  Ferntile ft;
  ft.register_with(config_with({{"a", {{"action", {{"kind", "none"}}}}}}));
  ft.close_stdin();
  EXPECT_EQ(ft.wait_exit(2s), 0);
  EXPECT_EQ(ft.raw_out(), "");  // nothing is written at start or on registration
}

TEST(Loop, JunkLinesAreDroppedSilentlyAndCrLfLinesRead) {
  Ferntile ft;
  // Nothing here may be answered: the first line read back has to be the reply to 7, so any output
  // for the junk would be read in its place.
  ft.send_raw("\r\n\nnot json\n[1,2]\n5\n{\"type\":5}\n{\"no\":\"type\"}\n{\"type\":\"ext-event\",\"event\":\"mobile-joined\",\"id\":\"x\"}\n"
              "{\"type\":\"ext-message\",\"from\":\"elsewhere\",\"msg\":{\"kind\":\"hello\"}}\n");
  ft.send_raw("{\"type\":\"ext-api\",\"reqId\":7,\"method\":\"GET\",\"path\":\"config\"}\r\n");
  auto line = ft.next();
  ASSERT_TRUE(line);
  // The body is null because no configuration was registered or saved.
  EXPECT_EQ(*line, Json::parse(R"({"type":"ext-api-response","reqId":7,"status":200,"body":null})"));
  EXPECT_EQ(ft.err(), "");
  // A last line without its line feed still counts.
  ft.send_raw("{\"type\":\"ext-api\",\"reqId\":8,\"method\":\"GET\",\"path\":\"panel-config\"}");
  // Input ends right behind the unfinished line, so the program has to answer it before it exits.
  ft.close_stdin();
  EXPECT_EQ(ft.reply(8)["status"], 200);
  EXPECT_EQ(ft.wait_exit(), 0);
}

TEST(Loop, RepliesAreCompactWithSortedKeys) {
  Ferntile ft;
  ft.send_raw("{\"type\":\"ext-api\",\"reqId\":\"r\",\"method\":\"DELETE\",\"path\":\"config\"}\n");
  ASSERT_TRUE(ft.next());
  // Compared as raw text, since parsing would hide both the key order and any spaces. The wait for
  // a line comes first so that the output is there.
  EXPECT_EQ(ft.raw_out(), "{\"body\":{\"error\":\"not found\"},\"reqId\":\"r\",\"status\":404,\"type\":\"ext-api-response\"}\n");
}

TEST(Loop, RoutesByMethodAndPath) {
  Ferntile ft;
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"POST", "obs/status", 404}, {"GET", "obs/", 503},         {"GET", "obs/status", 200},
      {"GET", "live/status", 200}, {"GET", "live", 404},         {"GET", "", 404},
      {"PUT", "panel-config", 404}, {"get", "config", 404},      {"GET", "config/", 404},
      {"GET", "foreground/recent", 200}, {"DELETE", "appvol/apps", 200}, {"GET", "profile/export", 404},
  };
  // Paths and methods must match exactly: "get" and "config/" find nothing. The DELETE on
  // appvol/apps still gets 200, so that route does not turn it away for its method.
  for (const auto& c : cases) {
    EXPECT_EQ(ft.call(c.method, c.path)["status"], c.status) << c.method << " " << c.path;
  }
  EXPECT_EQ(ft.call("GET", "foreground/recent")["body"], Json::array());
  EXPECT_EQ(ft.call("GET", "appvol/apps")["body"], Json::array());
}

TEST(Loop, ReqIdIsCopiedAndNullWhenAbsent) {
  Ferntile ft;
  ft.send(Json{{"type", "ext-api"}, {"method", "GET"}, {"path", "nowhere"}});
  // Taken with next() because a reply without an id cannot be looked up by one.
  auto r = ft.next();
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["reqId"].is_null());
  EXPECT_EQ((*r)["body"], Json({{"error", "not found"}}));
  ft.send(Json{{"type", "ext-api"}, {"reqId", {{"deep", 1}}}, {"method", "GET"}, {"path", "config"}});
  EXPECT_EQ((*ft.next())["reqId"], Json({{"deep", 1}}));
}

TEST(Loop, PutConfigNeedsProfiles) {
  Ferntile ft;
  // An empty list, a missing key, a string and a body that is no object are all refused alike, and
  // none may leave a file.
  for (const Json& body : {Json{{"profiles", Json::array()}}, Json::object(), Json{{"profiles", "x"}}, Json(5)}) {
    auto r = ft.call("PUT", "config", body);
    EXPECT_EQ(r["status"], 400) << body.dump();
    EXPECT_EQ(r["body"], Json({{"error", "profiles がありません"}}));
  }
  EXPECT_FALSE(std::filesystem::exists(ft.data_dir() / "config.json"));
}

TEST(Loop, BroadcastLineOf262080BytesIsSavedOneMoreIsRefused) {
  Ferntile ft;
  ft.register_with();
  auto sized = [](std::size_t line_size) {
    Json config = config_with(Json::object());
    config["pad"] = "";
    const Json line{{"type", "ext-send"}, {"to", "mobiles"}, {"payload", {{"kind", "config"}, {"config", config}}}};
    config["pad"] = std::string(line_size - line.dump().size(), 'x');
    return config;
  };
  // The refused size goes first, while no config.json exists yet, so its absence afterwards shows
  // that the refusal came before any write.
  auto big = ft.call("PUT", "config", sized(262081));
  EXPECT_EQ(big["status"], 413);
  EXPECT_EQ(big["body"], Json({{"error", "too-large"}}));
  EXPECT_FALSE(std::filesystem::exists(ft.data_dir() / "config.json"));

  auto fits = sized(262080);
  ft.send(Json{{"type", "ext-api"}, {"reqId", 1}, {"method", "PUT"}, {"path", "config"}, {"body", fits}});
  auto broadcast = ft.payload("config");
  // The limit counts the JSON text alone, without the line feed.
  EXPECT_EQ(broadcast.dump().size(), 262080u);
  EXPECT_EQ(broadcast["to"], "mobiles");
  EXPECT_EQ(ft.reply(1)["body"], Json({{"ok", true}}));
  auto read = ft.call("GET", "config")["body"];
  // secretsSet is added on reading and was never part of what was saved.
  read.erase("secretsSet");
  EXPECT_EQ(read, fits);
}

TEST(Loop, PhonesGetTheConfigurationWithoutSecrets) {
  Ferntile ft;
  ft.register_with();
  Json config = config_with(Json::object());
  config["obs"] = {{"enabled", true}, {"password", "pw"}};
  config["youtube"] = {{"clientId", "cid"}, {"clientSecret", "cs"}};
  config["twitch"] = {{"clientId", "tw"}};
  ft.send(Json{{"type", "ext-api"}, {"reqId", 1}, {"method", "PUT"}, {"path", "config"}, {"body", config}});
  Json expected = config;
  // Phones lose the whole obs and youtube sections, not just the secret fields, while the twitch
  // client id stays.
  expected.erase("obs");
  expected.erase("youtube");
  EXPECT_EQ(ft.payload("config")["payload"]["config"], expected);
  EXPECT_EQ(ft.call("GET", "panel-config")["body"], expected);
  // The settings page sees it whole but for the secrets, which a saved
  // configuration does not set (they come on their own from the desktop).
  Json read = expected;
  read["obs"] = {{"enabled", true}};
  read["youtube"] = Json::object();
  // All false although the saved configuration carried all three values.
  read["secretsSet"] = {{"obsPassword", false}, {"googleClientId", false}, {"googleClientSecret", false}};
  EXPECT_EQ(ft.call("GET", "config")["body"], read);
}

TEST(Loop, TogglesFlipOnPressesAndAreShownOnHello) {
  Ferntile ft;
  // Three cells: a plain toggle, one whose toggle is text instead of true, and a toggle that also
  // has a long-press action.
  ft.register_with(config_with({{"t", {{"toggle", true}}},
                                {"s", {{"toggle", "yes"}}},
                                {"u", {{"toggle", true}, {"hold", {{"kind", "none"}}}}}}));
  ft.from_phone("m1", press("t"));
  EXPECT_EQ(ft.payload("toggles"), Json::parse(R"({"type":"ext-send","to":"mobiles","payload":{"kind":"toggles","on":["p/g/t"]}})"));
  ft.from_phone("m1", press("u"));
  // Each broadcast carries the full list of cells that are on, not just the change.
  EXPECT_EQ(ft.payload("toggles")["payload"]["on"], Json::array({"p/g/t", "p/g/u"}));
  // The state is shared by all phones: m2 turns off what m1 turned on.
  ft.from_phone("m2", press("t"));
  EXPECT_EQ(ft.payload("toggles")["payload"]["on"], Json::array({"p/g/u"}));
  // A string "yes", a long press and a missing cell toggle nothing.
  ft.from_phone("m1", press("s"));
  ft.from_phone("m1", press("u", true));
  ft.from_phone("m1", press("missing"));
  // The answer goes to m3 alone. Comparing the whole line also catches a stray broadcast from the
  // three presses before it, which would be read first.
  ft.from_phone("m3", {{"kind", "hello"}});
  EXPECT_EQ(ft.payload("toggles"), Json::parse(R"({"type":"ext-send","to":"m3","payload":{"kind":"toggles","on":["p/g/u"]}})"));
  // A phone message without an id goes to every phone.
  ft.send(Json{{"type", "ext-message"}, {"from", "mobile"}, {"msg", {{"kind", "hello"}}}});
  EXPECT_EQ(ft.payload("toggles")["to"], "mobiles");
}

TEST(Loop, SavedConfigurationDropsTogglesOfCellsThatAreGone) {
  Ferntile ft;
  // The cell name "b/c" holds the separator itself, so its key p/g/b/c must still be found when
  // the toggles are checked against the saved cells.
  Json config = config_with({{"a", {{"toggle", true}}}, {"b/c", {{"toggle", true}}}});
  ft.register_with(config);
  ft.from_phone("m", press("a"));
  // Takes the first press's broadcast off the queue, so that the next read sees the list with both
  // cells.
  ft.payload("toggles");
  ft.from_phone("m", press("b/c"));
  EXPECT_EQ(ft.payload("toggles")["payload"]["on"], Json::array({"p/g/a", "p/g/b/c"}));
  config["profiles"][0]["pages"][0]["cells"].erase("a");
  EXPECT_EQ(ft.call("PUT", "config", config)["status"], 200);
  // A hello makes the program send its current list, which shows what the save left.
  ft.from_phone("m", {{"kind", "hello"}});
  EXPECT_EQ(ft.payload("toggles")["payload"]["on"], Json::array({"p/g/b/c"}));
}

TEST(Loop, CursorActionAsksTheHostAndFlipsTheCursorOncePerAnswer) {
  Ferntile ft;
  ft.register_with(config_with({{"c", {{"action", {{"kind", "quillmar"}, {"quillmar", "cursor"}}}}},
                                {"r", {{"action", {{"kind", "quillmar"}, {"quillmar", "rotate"}}}}},
                                {"n", {{"action", {{"kind", "quillmar"}, {"quillmar", "strip"}}}}}}));
  ft.from_phone("m", press("r"));
  auto rotate = ft.next();
  ASSERT_TRUE(rotate);
  EXPECT_EQ(*rotate, Json::parse(R"({"type":"api","reqId":1,"method":"POST","path":"/api/vd/rotate","body":{}})"));
  ft.from_phone("m", press("n"));  // acted on by the phone page itself
  // This request gets id 2, straight after rotate's 1, so the strip press between them used up no
  // id.
  ft.from_phone("m", press("c"));
  auto ask = ft.next();
  ASSERT_TRUE(ask);
  EXPECT_EQ(*ask, Json::parse(R"({"type":"api","reqId":2,"method":"GET","path":"/api/state","body":null})"));

  // Answers to calls that were not remembered do nothing.
  ft.send(Json{{"type", "api-response"}, {"reqId", 1}, {"status", 200}, {"body", {{"ok", true}}}});
  ft.send(Json{{"type", "api-response"}, {"reqId", 99}, {"status", 200}, {"body", {{"showCursor", true}}}});
  // The text "2" is not the number 2, so it must not use up the remembered call.
  ft.send(Json{{"type", "api-response"}, {"reqId", "2"}, {"status", 200}, {"body", {{"showCursor", true}}}});
  ft.send(Json{{"type", "api-response"}, {"reqId", 2}, {"status", 200}, {"body", {{"showCursor", true}}}});
  auto flip = ft.next();
  ASSERT_TRUE(flip);
  // The cursor was shown, so the flip hides it.
  EXPECT_EQ(*flip, Json::parse(R"({"type":"api","reqId":3,"method":"POST","path":"/api/cursor","body":{"show":false}})"));
  ft.send(Json{{"type", "api-response"}, {"reqId", 2}, {"status", 200}, {"body", {{"showCursor", false}}}});

  ft.from_phone("m", press("c"));
  // Ids run on through asks and flips: the flip above took 3, this ask takes 4, its flip 5 and the
  // next ask 6. An extra flip would shift the lines read from here on.
  EXPECT_EQ((*ft.next())["reqId"], 4);
  ft.send(Json{{"type", "api-response"}, {"reqId", 4}, {"status", 403}, {"body", "forbidden"}});
  // A failed answer does not tell the cursor's state. The flip is still sent, as if the cursor
  // were shown.
  EXPECT_EQ((*ft.next())["body"], Json({{"show", false}}));
  ft.from_phone("m", press("c"));
  EXPECT_EQ((*ft.next())["reqId"], 6);
  ft.send(Json{{"type", "api-response"}, {"reqId", 6}, {"status", 200}, {"body", {{"showCursor", false}}}});
  // With the cursor hidden, the same action shows it.
  EXPECT_EQ((*ft.next())["body"], Json({{"show", true}}));
  EXPECT_FALSE(ft.next(300ms));  // the repeated answer to 2 did nothing
}

TEST(Loop, FailingActionsGoToStderrAndTheirPhone) {
  Ferntile ft;
  ft.register_with(config_with({{"f", {{"action", {{"kind", "foo"}}}}},
                                {"n", {{"action", nullptr}}},
                                {"k", {{"action", {{"kind", 5}}}}}}));
  // The two quiet presses go before the failing one, so anything they wrote would be counted by
  // the final check for a single line.
  ft.from_phone("m1", press("n"));
  ft.from_phone("m1", press("k"));  // no text kind counts as "none"
  ft.from_phone("m1", press("f"));
  // The toast is addressed to m1, the phone that pressed, not to "mobiles".
  EXPECT_EQ(ft.payload("toast"), Json::parse(R"({"type":"ext-send","to":"m1","payload":{"kind":"toast","text":"知らない動作です: foo"}})"));
  EXPECT_TRUE(ft.wait_for_stderr("ferntile: foo: 知らない動作です: foo\n"));
  EXPECT_EQ(ft.lines().size(), 1u);
}
