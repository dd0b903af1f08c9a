// The hub's side of the extension channel: what an extension's stdout lines
// do to the pages and to its saved configuration. (Its API calls, the answers
// to forwarded calls and the end of its run stay inside the extension host.)

#include "hub/hub.h"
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
      co_await h->on_extension_message(item->id, item->msg, item->bytes);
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

// An "ext-send" line's payload as the "ext" message the pages get.
std::shared_ptr<const std::string> relayed(const std::string& id, const rt::Json& msg) {
  rt::Json out = rt::Json::object();
  if (const rt::Json* payload = rt::member(msg, "payload")) {
    out = payload->is_object() ? *payload : rt::Json{{"data", *payload}};
  }
  out["type"] = "ext";
  out["ext"] = id;
  return std::make_shared<const std::string>(rt::dump(out));
}

}  // namespace

rt::Task<void> Hub::on_extension_message(const std::string& id, const rt::Json& msg, std::size_t bytes) {
  const std::string* type = rt::text_member(msg, "type");
  if (type == nullptr) {
    co_return;
  }
  const std::string* to = rt::text_member(msg, "to");
  if (*type == "ext-send") {
    auto out = co_await rt::run_sized(bytes, [&id, &msg] { return relayed(id, msg); });
    if (to != nullptr && *to == "host") {
      co_await send_text_to_host(std::move(out));
    } else if (to == nullptr || *to == "mobiles") {
      co_await send_text_to_mobiles(std::move(out));
    } else {
      co_await send_text_to_mobiles(std::move(out), *to);
    }
  } else if (*type == "ext-panel") {
    const rt::Json* open = rt::member(msg, "open");
    bool opened = !(open != nullptr && open->is_boolean() && !open->get<bool>());
    rt::Json out{{"ext", id}, {"open", opened}, {"type", "ext-panel"}};
    if (to == nullptr || *to == "mobiles") {
      co_await send_to_mobiles(std::move(out));
    } else {
      co_await send_to_mobiles(std::move(out), *to);
    }
  } else if (*type == "ext-config-save") {
    const rt::Json* c = rt::member(msg, "config");
    rt::Json config = c != nullptr ? *c : rt::Json(nullptr);
    co_await rt::run_blocking([id, config = std::move(config)] {
      if (auto saved = settings::Settings::update([&](settings::Settings& s) { s.extensions[id].config = config; });
          !saved) {
        qlog::warn("quillmar::hub", "拡張機能 {} の設定を保存できませんでした: {}", id, saved.error().chain());
      }
    });
  }
}

}  // namespace hub
