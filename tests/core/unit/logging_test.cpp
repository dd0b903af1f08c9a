/*
 * Checks which log lines pass: the level filter judges by target and severity, and the noise table
 * drops known messages from the sources they belong to. The tests ask the deciding functions
 * directly, so no log has to be set up.
 */
#include <gtest/gtest.h>

#include "rt/log_noise.h"
#include "rt/logging.h"

using qlog::Filter;
using qlog::Level;

TEST(LogFilter, DefaultLetsOurDebugAndOthersWarnings) {
  auto f = Filter::default_filter();
  EXPECT_TRUE(f.enabled(Level::Info, "quillmar::hub"));
  EXPECT_TRUE(f.enabled(Level::Debug, "quillmar"));
  EXPECT_FALSE(f.enabled(Level::Trace, "quillmar::hub"));
  EXPECT_FALSE(f.enabled(Level::Info, "gst::webrtcbin"));
  EXPECT_TRUE(f.enabled(Level::Warn, "gst::webrtcbin"));
}

TEST(LogFilter, ParsingTable) {
  // One bad entry refuses the whole spec: an unknown level, an empty target or a space in the
  // target.
  struct Case {
    const char* spec;
    bool valid;
  } cases[] = {{"warn,quillmar=debug", true}, {"info", true}, {"quillmar::hub=trace,error", true},
               {"quillmar=loud", false},      {"=debug", false}, {"", false}, {"a b=info", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.spec).has_value(), c.valid) << c.spec;
  }
  // The entry for quillmar::hub overrides the one for quillmar, and gst falls to the bare "error",
  // which shuts out a warning.
  auto f = *Filter::parse("error,quillmar=info,quillmar::hub=off");
  EXPECT_TRUE(f.enabled(Level::Info, "quillmar::settings"));
  EXPECT_FALSE(f.enabled(Level::Error, "quillmar::hub"));
  EXPECT_FALSE(f.enabled(Level::Warn, "gst"));
}

TEST(LogNoise, EachRowDropsOnlyItsOwnSource) {
  for (const auto& row : log_noise::NOISE) {
    std::string msg = std::string("x ") + std::string(row.fragment) + " y";
    EXPECT_FALSE(log_noise::DropNoise::keep(row.source, msg, "")) << row.source;
    // Forwarded through the bridge with the source as its original target.
    EXPECT_FALSE(log_noise::DropNoise::keep(qlog::BRIDGE_TARGET, msg, row.source)) << row.source;
    // The same text from another source is kept.
    EXPECT_TRUE(log_noise::DropNoise::keep("quillmar::rtc", msg, "")) << row.source;
    for (const auto& other : log_noise::NOISE) {
      // Rows whose fragment lies inside this row's are left out, because their own source may
      // rightly drop this message too.
      if (other.source != row.source && std::string(row.fragment).find(other.fragment) == std::string::npos) {
        EXPECT_TRUE(log_noise::DropNoise::keep(other.source, msg, "")) << row.source << " via " << other.source;
      }
    }
    // The source alone is not enough: without the fragment its line stays.
    EXPECT_TRUE(log_noise::DropNoise::keep(row.source, "something else", ""));
  }
}
