// The hub's side of the extension channel: what an extension's stdout lines
// do to the pages and to its saved configuration. (Its API calls, the answers
// to forwarded calls and the end of its run stay inside the extension host.)

#include "hub/hub.h"
#include "hub/protocol/protocol.h"
#include "platform/input.h"
#include "rt/logging.h"
#include "settings/settings.h"

namespace hub {

rt::Task<void> Hub::start_extensions(std::weak_ptr<Hub> hub, ext::HubReceiver rx) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) {
      co_return;
    }
    auto h = hub.lock();
    if (!h) {
      co_return;
    }
    try {
      if (item->kind == ext::HubMessage::Kind::ProcessEnded) {
        co_await h->on_extension_ended(item->id, item->by_itself);
      } else {
        co_await h->on_extension_message(item->id, item->msg, item->bytes);
      }
    } catch (const std::exception& e) {
      if (rt::is_cancellation(std::current_exception())) {
        throw;
      }
      // One message that could not be handled must not stop the relay for all.
      qlog::warn("quillmar::hub", "拡張機能 {} のメッセージを処理できませんでした: {}", item->id, e.what());
    }
    // `item` goes here, and with it its place in the reader's backlog.
  }
}

namespace {

using ext::protocol::Json;

// An "ext-send" line's payload as the "ext" message the pages get.
std::shared_ptr<const std::string> relayed(const std::string& id, ext::protocol::Send send) {
  Json fields = Json::object();
  if (send.payload) {
    fields = send.payload->is_object() ? std::move(*send.payload) : Json{{"data", std::move(*send.payload)}};
  }
  return shared_text(protocol::Ext{id, std::move(fields)}.write());
}

// A large message is read and written off the io threads.
rt::Task<void> to_pages(Hub& hub, const std::string& id, const Json& msg, std::size_t bytes) {
  auto out = co_await rt::run_sized(bytes, [&id, &msg] { return relayed(id, ext::protocol::Send::read(msg)); });
  const std::string* to = rt::text_member(msg, "to");
  if (to != nullptr && *to == "host") {
    co_await hub.send_text_to_host(std::move(out));
  } else if (to == nullptr || *to == "mobiles") {
    co_await hub.send_text_to_mobiles(std::move(out));
  } else {
    co_await hub.send_text_to_mobiles(std::move(out), *to);
  }
}

rt::Task<void> panel(Hub& hub, const std::string& id, const Json& msg, std::size_t) {
  auto panel = ext::protocol::Panel::read(msg);
  Json out = protocol::ExtPanel{id, panel.open}.write();
  if (!panel.to || *panel.to == "mobiles") {
    co_await hub.send_to_mobiles(std::move(out));
  } else {
    co_await hub.send_to_mobiles(std::move(out), *panel.to);
  }
}

rt::Task<void> save_config(Hub& hub, const std::string& id, const Json& msg, std::size_t) {
  auto saved = co_await rt::run_blocking([id, config = ext::protocol::ConfigSave::read(msg).config] {
    return settings::save_ext_config(id, config);
  });
  if (!saved) {
    qlog::warn("quillmar::hub", "拡張機能 {} の設定を保存できませんでした: {}", id, saved.error().chain());
    hub.ext.tell(id, ext::protocol::ConfigRefused{saved.error().message}.write());
  }
}

using Handler = rt::Task<void> (*)(Hub&, const std::string&, const Json&, std::size_t);
constexpr std::array<ext::protocol::Route<Handler>, 3> ROUTES{{
    {ext::protocol::Send::TYPE, &to_pages},
    {ext::protocol::Panel::TYPE, &panel},
    {ext::protocol::ConfigSave::TYPE, &save_config},
}};

}  // namespace

rt::Task<void> Hub::on_extension_ended(const std::string& id, bool by_itself) {
  // A key pressed through XTest stays down after the program that pressed it
  // is gone (killed, crashed): every program after it would get it.
  auto released = co_await rt::run_blocking([] { return platform::release_held_input(); });
  if (!released) {
    qlog::warn("quillmar::hub", "拡張機能 {} が押したままのキーを離せませんでした: {}", id, released.error().chain());
  } else if (!released->keys.empty() || !released->buttons.empty()) {
    qlog::info("quillmar::hub", "拡張機能 {} の終了時に押されたままだったキー {} 個とボタン {} 個を離しました", id,
               released->keys.size(), released->buttons.size());
  }
  if (by_itself) {
    // Its state in the lists is "ended" now: a stop of the host's is told by
    // whoever asked for it.
    auto changed = protocol::ExtChanged{}.write();
    co_await send_to_mobiles(changed);
    co_await send_to_host(std::move(changed));
  }
}

rt::Task<void> Hub::on_extension_message(const std::string& id, const rt::Json& msg, std::size_t bytes) {
  if (const Handler* handle = ext::protocol::find_handler(ROUTES, msg)) {
    co_await (*handle)(*this, id, msg, bytes);
  }
}

}  // namespace hub
