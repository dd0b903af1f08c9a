// How an interface is labelled for the desktop page's address picker, from
// the kernel's network folder (a made-up one here: this machine has no Wi-Fi).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "server/iface.h"

namespace {

TEST(InterfaceType, FromTheNetworkFolder) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("quillmar-sysnet-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "wlan0" / "wireless");
  fs::create_directories(root / "wlp2s0" / "phy80211");
  fs::create_directories(root / "wlp2s0" / "device");
  fs::create_directories(root / "enp3s0" / "device");
  fs::create_directories(root / "docker0" / "device");  // a virtual kind, even with a device
  fs::create_directories(root / "dummy0");                 // no device behind it
  fs::create_directories(root / "wireless");               // a name must not climb out of its folder
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"wlan0", "wifi"},    {"wlp2s0", "wifi"}, {"enp3s0", "ethernet"}, {"docker0", "other"}, {"dummy0", "other"},
      {"absent0", "other"}, {"", "other"},      {".", "other"},         {"..", "other"},     {"a/../../wlan0", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::iface::interface_type(c.name, root), c.type) << c.name;
  }
  fs::remove_all(root);
}

}  // namespace
