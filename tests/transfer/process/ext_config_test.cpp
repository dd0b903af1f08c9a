// An extension's own configuration kept in settings.json ("ext-config-save")
// against the running program: one past the size it keeps is refused with a
// reason to the extension and the program goes on. (The memory such a line
// and a phone's large message take, and whether it goes back, is measured in
// bench/transfer: BM_LargeConfigMemory, BM_LargePhoneMessageMemory.)
#include <gtest/gtest.h>

#include <poll.h>

#include "program.h"
#include "rt/files.h"
#include "rt/json.h"
#include "settings/settings.h"
#include "support/ws_page.h"

using namespace tp;

namespace {

constexpr std::uint64_t MEBIBYTE = 1024 * 1024;

}  // namespace

TEST(ExtConfig, OnePastTheSizeKeptIsRefusedWithAReason) {
  Home home;
  home.install("cfg", manifest("cfg", rt::Json::array()), false);
  // One character past what is kept, with the quotes of its JSON text.
  home.write(home.extension("cfg") / "run.sh", large_config_script(settings::EXT_CONFIG_LIMIT - 1));
  fs::permissions(home.extension("cfg") / "run.sh", fs::perms::owner_all);
  Program q(home);
  ASSERT_TRUE(q.wait_log("拡張機能 cfg を起動しました")) << q.log();

  ASSERT_EQ(q.get("/api/ext/cfg/go").status, 200) << q.log();
  const auto got = home.root() / "cfg.got";
  const std::string refusal =
      R"({"error":"設定が大きすぎるため保存しませんでした（1 MB まで）","type":"ext-config-refused"})";
  bool told = false;
  for (auto until = std::chrono::steady_clock::now() + WAIT; !told && std::chrono::steady_clock::now() < until;) {
    told = home.read(got).find(refusal) != std::string::npos;
    ::poll(nullptr, 0, 20);
  }
  EXPECT_TRUE(told) << home.read(got) << q.log();
  // The small one after it is kept; the large one never reached the file.
  ASSERT_TRUE(q.wait_log("拡張機能 cfg の設定を保存できませんでした")) << q.log();
  // settings.json may not be there yet: read as nothing until it is.
  auto kept_config = [](const std::string& text) {
    const rt::Json s = rt::parse_or_discarded(text);
    const rt::Json* c = s.is_object() ? rt::member(s, "extensions") : nullptr;
    c = c != nullptr && c->is_object() ? rt::member(*c, "cfg") : nullptr;
    c = c != nullptr && c->is_object() ? rt::member(*c, "config") : nullptr;
    return c != nullptr ? *c : rt::Json();
  };
  std::string settings;
  for (auto until = std::chrono::steady_clock::now() + WAIT; std::chrono::steady_clock::now() < until;) {
    settings = home.read(home.config() / "settings.json");
    if (kept_config(settings) == rt::Json{{"small", 1}}) {
      break;
    }
    ::poll(nullptr, 0, 20);
  }
  EXPECT_EQ(kept_config(settings), (rt::Json{{"small", 1}})) << settings;
  EXPECT_LT(settings.size(), MEBIBYTE);
  // The program still answers.
  EXPECT_EQ(q.get("/api/state").status, 200) << q.log();
}

// A large message from a phone on "/ws" is handled in turn and the phone
// stays connected.
TEST(ExtConfig, ALargePhoneMessageIsHandledAndThePhoneStays) {
  Home home;
  Program q(home);
  testsupport::WsPage phone(q.port(), q.key());
  phone.register_mobile();
  phone.send_text(R"({"type":"ext","ext":"none","data":")" + std::string(40 * MEBIBYTE, 'a') + R"("})");
  // Messages are handled in turn: an answer to the next says the large one is done.
  phone.send(rt::Json{{"type", "register-mobile"}});
  EXPECT_EQ(phone.next_of_skipping("your-id")["type"], "your-id");
  phone.send(rt::Json{{"type", "register-mobile"}});
  EXPECT_EQ(phone.next_of_skipping("your-id")["type"], "your-id");
}
