/*
 * Decides which events are shown and prints them as coloured or plain lines. Callers ask `enabled`
 * first and then call `write`, which applies the noise filter but does not look at the level
 * again. Both find their settings through one atomic pointer to a Pipeline: `install` swaps it,
 * and a first use without an install builds one from the environment. A published Pipeline is
 * never freed, so a thread can go on using the one it got while another installs a new one.
 */
#include "rt/logging.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "rt/log_noise.h"
#include "rt/text.h"

namespace qlog {

namespace {

// Case does not matter: "WARN" and "Warning" both give Level::Warn. An unknown word gives nothing,
// which lets Filter::parse try it as a bare target.
std::optional<Level> parse_level(std::string_view s) {
  auto l = rt::ascii_lower(s);
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.'; });
}

// "INFO", "WARN" ... in place of spdlog's lowercase names.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's level numbers, trace 0 to off 6; the padding aligns the four-letter
    // names with the five-letter ones.
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "CRIT", "OFF"};
    auto n = names[std::min<int>(msg.level, 6)];
    dest.append(n.data(), n.data() + n.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

struct Pipeline {
  Filter filter;
  std::unique_ptr<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>> sink;
};

// Set once by install(); read by every logging thread.
std::atomic<Pipeline*> g_pipeline{nullptr};
std::once_flag g_default_once;

Pipeline* make_pipeline(const Config& config, std::FILE* out) {
  auto* p = new Pipeline{config.filter, nullptr};  // lives for the whole process
  // Colours only where the output is a terminal: a pipe or a file gets plain lines.
  p->sink = std::make_unique<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
      out, config.color ? spdlog::color_mode::automatic : spdlog::color_mode::never);
  auto fmt = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag is added before the pattern is set, because set_pattern compiles the pattern at once
  // and must already know '*'.
  fmt->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  p->sink->set_formatter(std::move(fmt));
  return p;
}

Pipeline& pipeline() {
  Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  if (p == nullptr) {
    // Logging before install (tests, early errors): the default configuration.
    std::call_once(g_default_once, [] {
      Pipeline* expected = nullptr;
      Pipeline* made = make_pipeline(config_from_env(), stdout);
      // An install() that got in since the load above wins; this pipeline was never published, so
      // it can be deleted.
      if (!g_pipeline.compare_exchange_strong(expected, made)) {
        delete made;
      }
    });
    p = g_pipeline.load(std::memory_order_acquire);
  }
  return *p;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  std::size_t start = 0;
  bool any = false;
  while (start <= spec.size()) {
    auto comma = spec.find(',', start);
    auto piece = trim(spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // After the last piece the start goes to size + 1, which ends the loop. Empty pieces, as in
    // "warn,,", are skipped.
    start = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (piece.empty()) {
      continue;
    }
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(piece)) {
        f.directives_.push_back({"", *lvl});
      } else if (valid_target(piece)) {
        f.directives_.push_back({std::string(piece), Level::Trace});  // a bare target enables everything
      } else {
        return std::nullopt;
      }
    } else {
      auto target = trim(piece.substr(0, eq));
      auto lvl = parse_level(trim(piece.substr(eq + 1)));
      // One bad piece rejects the whole spec: "warn,quillmar=loud" yields nothing, not just the
      // "warn".
      if (!lvl || !valid_target(target)) {
        return std::nullopt;
      }
      f.directives_.push_back({std::string(target), *lvl});
    }
    any = true;
  }
  if (!any) {
    return std::nullopt;
  }
  // Longest target first lets enabled() stop at the first match. "warn,quillmar=debug" becomes
  // "quillmar" (8 characters), then the empty target, so "quillmar::hub" gets debug and
  // "gst::dtls" gets warn. Of two equal targets the one written first stays ahead and wins.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

// Dereferences without a check, so DEFAULT_FILTER must stay a spec that parse() accepts.
Filter Filter::default_filter() { return *parse(DEFAULT_FILTER); }

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // Compares plain text, not "::" parts: "quillmar" also covers "quillmar_ui". The empty target
    // matches everything.
    if (target.substr(0, d.target.size()) == d.target) {
      return d.level != Level::Off && level >= d.level;
    }
  }
  return false;  // no directive names the target: off
}

Level Filter::most_verbose() const {
  Level best = Level::Off;
  for (const auto& d : directives_) {
    // Lower enum values are more verbose, hence the minimum; without directives the result is Off.
    best = std::min(best, d.level);
  }
  return best;
}

Config config_from_env() {
  Config c;
  if (const char* spec = std::getenv("SPDLOG_LEVEL")) {
    // A spec that does not parse leaves the default filter in place.
    if (auto f = Filter::parse(spec)) {
      c.filter = *f;
    }
  }
  const char* nc = std::getenv("NO_COLOR");
  // NO_COLOR set to an empty string counts as not set.
  c.color = nc == nullptr || *nc == '\0';
  return c;
}

void install(const Config& config, std::FILE* out) {
  Pipeline* made = make_pipeline(config, out);
  Pipeline* old = g_pipeline.exchange(made, std::memory_order_acq_rel);
  if (old != nullptr) {
    // Another thread may still be writing through the earlier pipeline: it
    // stays, reachable, for the rest of the process.
    static std::mutex retired_mutex;
    static auto* retired = new std::vector<Pipeline*>;  // never destroyed: threads may log at exit
    std::lock_guard lock(retired_mutex);
    retired->push_back(old);
  }
}

Sink sink() { return Sink{&enabled, &write}; }

bool enabled(Level level, std::string_view target) { return pipeline().filter.enabled(level, target); }

void write(Level level, std::string_view target, std::string_view message, std::string_view forwarded_target) {
  if (!log_noise::DropNoise::keep(target, message, forwarded_target)) {
    return;
  }
  std::string shown_target = forwarded_target.empty() ? std::string(target) : std::string(forwarded_target);
  // log_msg keeps views only, so shown_target and message must live until the sink has written the
  // line.
  spdlog::details::log_msg msg(spdlog::string_view_t(shown_target.data(), shown_target.size()), to_spd(level),
                               spdlog::string_view_t(message.data(), message.size()));
  pipeline().sink->log(msg);
}

}  // namespace qlog
