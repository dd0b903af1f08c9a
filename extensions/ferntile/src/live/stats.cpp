// Channel figures shown on cells: which are shown, when they are polled, the
// `live` payload that carries them.
#include <fmt/format.h>

#include "base/http.h"
#include "live/fields.h"
#include "live/logic.h"

namespace ferntile::live {

namespace {

using std::chrono::seconds;

struct Shown {
  bool twitch = false;
  bool youtube = false;
};

// Which services some cell's main action shows figures of.
Shown shown_in(const rt::Json& config) {
  // Both flags start false and are only ever raised. A level of the configuration with a missing
  // or wrong shape is skipped, so one malformed page does not hide the cells of the others.
  Shown out;
  const rt::Json* profiles = rt::member(config, "profiles");
  if (profiles == nullptr || !profiles->is_array()) {
    return out;
  }
  for (const rt::Json& profile : *profiles) {
    const rt::Json* pages = rt::member(profile, "pages");
    if (pages == nullptr || !pages->is_array()) {
      continue;
    }
    for (const rt::Json& page : *pages) {
      const rt::Json* cells = rt::member(page, "cells");
      if (cells == nullptr || !cells->is_object()) {
        continue;
      }
      for (const auto& [key, cell] : cells->items()) {
        const rt::Json* action = rt::member(cell, "action");
        if (action == nullptr) {
          continue;
        }
        const std::string* kind = rt::text_member(*action, "kind");
        const std::string* op = rt::text_member(*action, "op");
        if (kind == nullptr || op == nullptr) {
          continue;
        }
        // Only operations that display a number count; a cell that merely performs an action
        // causes no polling.
        if (*kind == "twitch" && (*op == "viewers" || *op == "followers")) {
          out.twitch = true;
        } else if (*kind == "youtube" && (*op == "viewers" || *op == "subscribers")) {
          out.youtube = true;
        }
      }
    }
  }
  return out;
}


rt::Result<rt::Json> twitch_figures(State& st) {
  // Copied before the requests, because a failed token refresh inside api_call resets the tokens.
  // They must be present on entry, which poll_service checks.
  std::string id = http::percent_encode(st.twitch.tokens->user_id);
  auto stream = api_call(st, Platform::Twitch, "GET", helix_url(st, "/streams?user_id=" + id), std::nullopt);
  if (!stream) {
    return stream;
  }
  auto followers = api_call(st, Platform::Twitch, "GET",
                            helix_url(st, "/channels/followers?broadcaster_id=" + id + "&first=1"), std::nullopt);
  if (!followers) {
    return followers;
  }
  const rt::Json& first = first_of(*stream, "data");
  // The stream list is empty while the channel is offline, so first_of gives null and the result
  // is live false with 0 viewers.
  bool live = first.is_object();
  rt::Json viewers = 0;
  if (live) {
    const rt::Json* v = rt::member(first, "viewer_count");
    // Null marks a live stream whose count is missing, which keeps it apart from a real 0.
    viewers = v != nullptr ? *v : rt::Json(nullptr);
  }
  const rt::Json* total = rt::member(*followers, "total");
  return rt::Json{{"followers", total != nullptr ? *total : rt::Json(nullptr)}, {"live", live}, {"viewers", viewers}};
}

rt::Result<rt::Json> youtube_figures(State& st) {
  auto channel =
      api_call(st, Platform::YouTube, "GET", youtube_url(st, "/channels?part=statistics&mine=true"), std::nullopt);
  if (!channel) {
    return channel;
  }
  // Stays null when the count is missing or unreadable, so it is not shown as 0 subscribers. The
  // API sends counts as text, hence parse_count: "1250" gives 1250.
  rt::Json subscribers = nullptr;
  if (const rt::Json* stats = rt::member(first_of(*channel, "items"), "statistics")) {
    if (const rt::Json* count = rt::member(*stats, "subscriberCount")) {
      if (auto n = parse_count(*count)) {
        subscribers = *n;
      }
    }
  }
  auto broadcast = active_broadcast(st);
  if (!broadcast) {
    return std::move(broadcast).error();
  }
  bool live = broadcast->has_value();
  rt::Json viewers = 0;
  // The viewer request needs the broadcast's id, so it is made only while live; offline, the two
  // earlier calls are enough and viewers stays 0.
  if (live) {
    std::string id = http::percent_encode(str_field(**broadcast, "id"));
    auto video =
        api_call(st, Platform::YouTube, "GET", youtube_url(st, "/videos?part=liveStreamingDetails&id=" + id), std::nullopt);
    if (!video) {
      return video;
    }
    if (const rt::Json* details = rt::member(first_of(*video, "items"), "liveStreamingDetails")) {
      if (const rt::Json* count = rt::member(*details, "concurrentViewers")) {
        viewers = parse_count(*count).value_or(0);
      }
    }
  }
  return rt::Json{{"live", live}, {"subscribers", subscribers}, {"viewers", viewers}};
}

// Polls one service when it is due; true when its figures changed.
bool poll_service(State& st, Platform p, bool shown, seconds period) {
  Service& s = st.service(p);
  Clock::time_point now = st.now();
  // The token check also protects the figure functions, since twitch_figures dereferences the
  // tokens without testing them.
  if (!shown || !s.tokens || now < s.next_stats) {
    return false;
  }
  // Set before the requests, so a failing service is tried again after a whole period and not at
  // the next pass of the loop. With a 30 s period, a poll at 100 s makes the next one due at 130 s
  // even if it fails.
  s.next_stats = now + period;
  auto figures = p == Platform::Twitch ? twitch_figures(st) : youtube_figures(st);
  if (!figures) {
    st.io.log_error(fmt::format("{}", figures.error().message));
    // The old figures are kept on failure, so the cells go on showing the last known values.
    return false;
  }
  // Unchanged figures are not reported, which saves a message to the phones. The stats start as
  // null, so the first successful poll counts as a change.
  if (*figures == s.stats) {
    return false;
  }
  s.stats = std::move(*figures);
  return true;
}

}  // namespace

// Has three outcomes that callers must keep apart: an error when the request failed, an empty
// optional when nothing is on air, and otherwise the first broadcast listed, even if several are
// active.
rt::Result<std::optional<rt::Json>> active_broadcast(State& st) {
  auto reply = api_call(st, Platform::YouTube, "GET",
                        youtube_url(st, "/liveBroadcasts?part=id,snippet&broadcastStatus=active&broadcastType=all"),
                        std::nullopt);
  if (!reply) {
    return std::move(reply).error();
  }
  const rt::Json* items = rt::member(*reply, "items");
  if (items == nullptr || !items->is_array() || items->empty()) {
    return std::optional<rt::Json>();
  }
  return std::optional<rt::Json>(items->front());
}

rt::Json status_json(const State& st) {
  // A service without a successful poll so far appears as null.
  return {{"kind", "live"}, {"twitch", st.twitch.stats}, {"youtube", st.youtube.stats}};
}

void poll_stats(State& st) {
  bool changed = poll_service(st, Platform::Twitch, st.show_twitch, seconds(30));
  // The call stands on the left of "||" on purpose: the other way round, a change on Twitch would
  // skip the YouTube poll.
  changed = poll_service(st, Platform::YouTube, st.show_youtube, seconds(60)) || changed;
  if (changed) {
    // One message carries both services, so a change in either also resends the other's last
    // figures.
    st.io.channel->ext_send("mobiles", status_json(st));
  }
}

void apply_shown(State& st, const rt::Json& config) {
  Shown shown = shown_in(config);
  // Both flags are overwritten, so removing the last such cell stops the polling; the figures
  // already held remain in the state.
  st.show_twitch = shown.twitch;
  st.show_youtube = shown.youtube;
}

}  // namespace ferntile::live
