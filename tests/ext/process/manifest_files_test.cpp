// manifest.json files that are no plain files, against the running
// application: its start never waits on one, never reads one without bound,
// and every other extension still loads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "ext/support/harness.h"

using namespace exttest;

TEST(ManifestFiles, FifosLinksAndHugeManifestsAreRefused) {
  Install install;
  install.add(install.user(), "fine", "", Json{{"enabledByDefault", true}});
  // Each made from the manifest the fixture would have, kept beside the search folder.
  using Make = std::function<void(const fs::path& manifest, const fs::path& sound)>;
  const std::pair<const char*, Make> cases[] = {
      {"fifo", [](const fs::path& m, const fs::path&) { ::mkfifo(m.c_str(), 0600); }},
      {"zero", [](const fs::path& m, const fs::path&) { fs::create_symlink("/dev/zero", m); }},
      {"linked", [](const fs::path& m, const fs::path& sound) { fs::create_symlink(sound, m); }},
      {"huge", [](const fs::path& m, const fs::path& sound) {
         // The sound manifest padded past 1 MiB.
         fs::copy_file(sound, m);
         std::ofstream(m, std::ios::app) << std::string(1u << 20, ' ');
       }},
  };
  for (const auto& [id, make] : cases) {
    const auto manifest = install.add(install.user(), id) / "manifest.json";
    const auto sound = install.user().parent_path() / (std::string(id) + "-manifest.json");
    fs::rename(manifest, sound);
    make(manifest, sound);
  }
  App app(install);
  EXPECT_FALSE(app.listed("fine").is_null()) << app.log();
  for (const auto& [id, make] : cases) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(app.wait_log("拡張機能を読み込めません（" + (install.user() / id).string() + "）")) << app.log();
    EXPECT_TRUE(app.listed(id).is_null());
  }
}
