#pragma once
// The process-wide log pipeline: a target/level filter, the noise filter of the
// WebRTC stack (log_noise), and one line per event on standard output.
//
//   qlog::info("quillmar::hub", "device-info: {}x{}", w, h);
//
// Targets are module paths ("quillmar::settings"); the filter comes from
// SPDLOG_LEVEL with the syntax "warn,quillmar=debug" (targets match as prefixes,
// the longest matching directive wins) and falls back to that default.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qlog {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

inline constexpr std::string_view DEFAULT_FILTER = "warn,quillmar=debug";
// Target of events forwarded from the WebRTC stack's own logging (GStreamer,
// GLib); the original category goes in the forwarded-target field.
inline constexpr std::string_view BRIDGE_TARGET = "log";

class Filter {
 public:
  // Nothing when `spec` is not a valid filter.
  static std::optional<Filter> parse(std::string_view spec);
  static Filter default_filter();

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any target can reach (for forwarding set-up).
  Level most_verbose() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;  // longest target first
};

struct Config {
  Filter filter = Filter::default_filter();
  bool color = true;
};

// Reads SPDLOG_LEVEL and NO_COLOR.
Config config_from_env();

// Installs the pipeline process-wide, writing to `out`. Called once by main.
void install(const Config& config, std::FILE* out = stdout);

bool enabled(Level level, std::string_view target);

// One event. `forwarded_target` is set for events of the bridge target.
void write(Level level, std::string_view target, std::string_view message, std::string_view forwarded_target = {});

// The pipeline's two entry points, for a module of the program's that is
// linked apart from it (rt/module.h): it writes through them instead of
// through a pipeline of its own.
struct Sink {
  bool (*enabled)(Level level, std::string_view target) = nullptr;
  void (*write)(Level level, std::string_view target, std::string_view message,
                std::string_view forwarded_target) = nullptr;
};
Sink sink();

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) {
    write(level, target, fmt::format(f, std::forward<A>(args)...));
  }
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Trace, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}

}  // namespace qlog
