// The hub's side of the extension channel over the in-memory bed: what each
// message an extension writes does to the pages and to settings.json, in the
// order they come.

#include "fixture.h"

using namespace hubtest;

namespace {

constexpr std::string_view EXT_ID = "relay-ext";

// The relay under test, fed by the test as the extensions' stdout readers
// feed it, with one extension entry the messages name.
class RelayTest : public HubFixture {
 protected:
  void SetUp() override {
    ext::manifest::Found found;
    found.manifest.id = std::string(EXT_ID);
    found.manifest.name = "Relay";
    found.manifest.version = "1.0";
    exts_ = ext::Extensions::from_found({found}, settings::Settings{});
    auto parts = bed_.parts(60, {}, {});
    parts.ext = exts_;
    hub_ = std::make_shared<hub::Hub>(std::move(parts));
    auto [tx, rx] = rt::unbounded<ext::HubMessage>();
    to_hub_ = std::move(tx);
    relay_ = rt::spawn_joinable(runtime_->executor(), hub::Hub::start_extensions(hub_, std::move(rx)), "relay");
  }

  void TearDown() override {
    to_hub_.reset();
    EXPECT_TRUE(run(relay_.join(10s))) << "the relay did not end with its channel";
    HubFixture::TearDown();
  }

  void from_ext(rt::Json msg, std::shared_ptr<const void> held = nullptr) {
    to_hub_.send_now(ext::HubMessage{std::string(EXT_ID), std::move(msg), std::move(held)});
  }

  // A desktop page and two phones, registered and past their greetings.
  struct Pages {
    std::unique_ptr<Client> desk;
    std::unique_ptr<Client> a;
    std::unique_ptr<Client> b;
    std::string id_a;
  };
  Pages pages() {
    Pages p;
    p.desk = connect(true, "desk");
    p.desk->send({{"type", "register-host"}});
    p.desk->next_of("vd-status");
    p.a = phone("a", &p.id_a);
    p.desk->next_of("mobile-joined");
    p.b = phone("b", nullptr);
    p.desk->next_of("mobile-joined");
    return p;
  }

  std::unique_ptr<Client> phone(std::string name, std::string* id) {
    return registered_phone(connect(false, std::move(name)), id);
  }

  // Every page has been written all it will get for what came before: the
  // relay handles messages in order, so a marker sent to all three after
  // them arrives last.
  void settle() {
    from_ext({{"type", "ext-send"}, {"to", "host"}, {"payload", {{"mark", true}}}});
    from_ext({{"type", "ext-send"}, {"to", "mobiles"}, {"payload", {{"mark", true}}}});
  }

  ext::Extensions exts_;
  rt::Sender<ext::HubMessage> to_hub_;
  rt::JoinHandle relay_;
};

// What a page got up to the marker `settle` sent.
std::vector<rt::Json> until_mark(Client& c) {
  std::vector<rt::Json> got;
  for (;;) {
    auto v = c.next();
    if (v.is_null() || v.value("mark", false)) {
      return got;
    }
    got.push_back(std::move(v));
  }
}

}  // namespace

TEST_F(RelayTest, PageMessagesGoWhereTheyAreAddressed) {
  auto p = pages();
  const std::string ext = std::string(EXT_ID);
  const rt::Json to_ext_a = {{"ext", ext}, {"type", "ext"}, {"x", 1}};
  struct Row {
    const char* name;
    rt::Json msg;
    std::vector<rt::Json> desk, a, b;
  };
  const std::vector<Row> rows = {
      {"object payload to the desktop page",
       {{"type", "ext-send"}, {"to", "host"}, {"payload", {{"x", 1}}}},
       {to_ext_a},
       {},
       {}},
      {"no addressee: every phone",
       {{"type", "ext-send"}, {"payload", {{"x", 1}}}},
       {},
       {to_ext_a},
       {to_ext_a}},
      {"a payload that is not an object goes as its data",
       {{"type", "ext-send"}, {"to", "mobiles"}, {"payload", 5}},
       {},
       {{{"data", 5}, {"ext", ext}, {"type", "ext"}}},
       {{{"data", 5}, {"ext", ext}, {"type", "ext"}}}},
      {"no payload",
       {{"type", "ext-send"}, {"to", "mobiles"}},
       {},
       {{{"ext", ext}, {"type", "ext"}}},
       {{{"ext", ext}, {"type", "ext"}}}},
      {"the payload cannot name another extension or type",
       {{"type", "ext-send"}, {"to", "host"}, {"payload", {{"ext", "other"}, {"type", "your-id"}, {"x", 1}}}},
       {to_ext_a},
       {},
       {}},
      {"one phone by its id", {{"type", "ext-send"}, {"to", "@a"}, {"payload", {{"x", 1}}}}, {}, {to_ext_a}, {}},
      {"an unknown phone id reaches nobody", {{"type", "ext-send"}, {"to", "0badf00d"}, {"payload", 1}}, {}, {}, {}},
      {"a panel opens by default",
       {{"type", "ext-panel"}},
       {},
       {{{"ext", ext}, {"open", true}, {"type", "ext-panel"}}},
       {{{"ext", ext}, {"open", true}, {"type", "ext-panel"}}}},
      {"a panel closes only on false",
       {{"type", "ext-panel"}, {"open", false}, {"to", "mobiles"}},
       {},
       {{{"ext", ext}, {"open", false}, {"type", "ext-panel"}}},
       {{{"ext", ext}, {"open", false}, {"type", "ext-panel"}}}},
      {"an open that is not a boolean opens",
       {{"type", "ext-panel"}, {"open", "no"}, {"to", "@a"}},
       {},
       {{{"ext", ext}, {"open", true}, {"type", "ext-panel"}}},
       {}},
      {"a panel is for phones: \"host\" is no phone", {{"type", "ext-panel"}, {"to", "host"}}, {}, {}, {}},
      {"no type", {{"to", "host"}, {"payload", 1}}, {}, {}, {}},
      {"an unknown type", {{"type", "ext-dance"}, {"to", "host"}}, {}, {}, {}},
      {"a type that is not a text", {{"type", 7}, {"to", "host"}}, {}, {}, {}},
      // The extension host keeps its own: answers to forwarded calls and the
      // end of a run never come this way, and would reach no page if they did.
      {"an API response", {{"type", "ext-api-response"}, {"reqId", 1}, {"to", "host"}}, {}, {}, {}},
      {"a run's end", {{"type", "ext-closed"}, {"generation", 1}, {"to", "host"}}, {}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rt::Json msg = row.msg;
    if (const auto* to = rt::text_member(msg, "to"); to != nullptr && *to == "@a") {
      msg["to"] = p.id_a;
    }
    from_ext(msg);
    settle();
    EXPECT_EQ(until_mark(*p.desk), row.desk);
    EXPECT_EQ(until_mark(*p.a), row.a);
    EXPECT_EQ(until_mark(*p.b), row.b);
  }
}

TEST_F(RelayTest, MessagesAreHandledOneAfterAnotherAndLetGoWhenDone) {
  auto p = pages();
  // The reader counts a message against its backlog until the relay drops it.
  auto released = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 20; ++i) {
    from_ext({{"type", "ext-send"}, {"to", "host"}, {"payload", {{"n", i}}}},
             std::shared_ptr<const void>(nullptr, [released](const void*) { ++*released; }));
  }
  settle();
  auto got = until_mark(*p.desk);
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(got[i]["n"], i);
  }
  EXPECT_EQ(released->load(), 20);
  EXPECT_TRUE(until_mark(*p.a).empty());
  EXPECT_TRUE(until_mark(*p.b).empty());
}

TEST_F(RelayTest, ConfigurationSavesLandInSettings) {
  auto p = pages();
  from_ext({{"type", "ext-config-save"}, {"config", {{"cells", {1, 2}}, {"name", "テスト"}}}});
  settle();
  (void)until_mark(*p.desk);
  EXPECT_EQ(settings_json()["extensions"][std::string(EXT_ID)]["config"],
            (rt::Json{{"cells", {1, 2}}, {"name", "テスト"}}));
  // Without a config the saved one becomes null; the enabled choice stays.
  ASSERT_TRUE(run(exts_.set_enabled(std::string(EXT_ID), false)));
  from_ext({{"type", "ext-config-save"}});
  settle();
  (void)until_mark(*p.desk);
  auto saved = settings_json()["extensions"][std::string(EXT_ID)];
  EXPECT_EQ(saved["config"], nullptr);
  EXPECT_EQ(saved["enabled"], false);
  // Nothing of it goes to the pages.
  EXPECT_TRUE(until_mark(*p.a).empty());
}
