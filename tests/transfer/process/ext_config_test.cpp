// An extension's own configuration kept in settings.json ("ext-config-save")
// against the running program: one past the size it keeps is refused with a
// reason to the extension, and the memory the large line took goes back.
#include <gtest/gtest.h>

#include <poll.h>

#include <fstream>

#include "program.h"
#include "rt/files.h"
#include "rt/json.h"
#include "support/ws_page.h"

using namespace tp;

namespace {

constexpr std::uint64_t MEBIBYTE = 1024 * 1024;

// Answers every forwarded call only after two configurations: one of 60 MiB,
// one small. Notes the host's other lines (their start) in $HOME/<id>.got.
constexpr const char* SAVING_SCRIPT = R"sh(#!/bin/sh
got="$HOME/$QUILLMAR_EXT_ID.got"
while read -r line; do
  case "$line" in
    *'"type":"ext-api"'*)
      printf '{"type":"ext-config-save","config":"'; head -c 62914560 /dev/zero | tr '\0' a; printf '"}\n'
      printf '{"type":"ext-config-save","config":{"small":1}}\n'
      printf '{"type":"ext-api-response","reqId":1,"status":200,"body":null}\n' ;;
    *) printf '%s\n' "$line" | cut -c1-300 >> "$got" ;;
  esac
done
)sh";

std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

}  // namespace

TEST(ExtConfig, OnePastTheSizeKeptIsRefusedWithAReasonAndItsMemoryGoesBack) {
  Home home;
  home.install("cfg", manifest("cfg", rt::Json::array()), false);
  home.write(home.extension("cfg") / "run.sh", SAVING_SCRIPT);
  fs::permissions(home.extension("cfg") / "run.sh", fs::perms::owner_all);
  Program q(home);
  ASSERT_TRUE(q.wait_log("拡張機能 cfg を起動しました")) << q.log();
  const std::uint64_t before = resident_bytes(q.pid());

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

  std::uint64_t now = resident_bytes(q.pid());
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       now > before + 30 * MEBIBYTE && std::chrono::steady_clock::now() < until;) {
    ::poll(nullptr, 0, 100);
    now = resident_bytes(q.pid());
  }
  EXPECT_LE(now, before + 30 * MEBIBYTE) << "before " << before / MEBIBYTE << " MiB, now " << now / MEBIBYTE << " MiB";
}

// The same for a large message from a phone on "/ws": once it is handled, the
// room it took goes back, while the phone stays connected.
TEST(ExtConfig, ALargePhoneMessagesMemoryGoesBackWhileThePhoneStays) {
  Home home;
  Program q(home);
  testsupport::WsPage phone(q.port(), q.key());
  phone.register_mobile();
  const std::uint64_t before = resident_bytes(q.pid());
  phone.send_text(R"({"type":"ext","ext":"none","data":")" + std::string(40 * MEBIBYTE, 'a') + R"("})");
  // Messages are handled in turn: an answer to the next says the large one is done.
  phone.send(rt::Json{{"type", "register-mobile"}});
  EXPECT_EQ(phone.next_of_skipping("your-id")["type"], "your-id");
  std::uint64_t now = resident_bytes(q.pid());
  // Well before the phone's socket could end on its own (its idle time is a minute).
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       now > before + 30 * MEBIBYTE && std::chrono::steady_clock::now() < until;) {
    ::poll(nullptr, 0, 100);
    now = resident_bytes(q.pid());
  }
  EXPECT_LE(now, before + 30 * MEBIBYTE) << "before " << before / MEBIBYTE << " MiB, now " << now / MEBIBYTE << " MiB";
  phone.send(rt::Json{{"type", "register-mobile"}});
  EXPECT_EQ(phone.next_of_skipping("your-id")["type"], "your-id");
}
