#pragma once
// The machine's local IPv4 addresses, ranked for the phone address: ordinary
// interfaces before tunnels, bridges and virtual machines' networks; within
// each, home-network addresses (192.168/16, 10/8) first; else system order.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "rt/json.h"

namespace server::iface {

struct IfaceEntry {
  std::string ip;    // dotted decimal
  std::string name;  // as the system names it
  std::string type;  // "wifi", "ethernet" or "other"
  rt::Json to_json() const;
};

// One enumerated address before ranking.
struct RawAddress {
  std::string name;
  std::array<std::uint8_t, 4> ip{};
  std::string type;
};

// 2 for tunnel, peer-to-peer, bridge, container and virtual-machine interfaces
// (by name, ignoring case), else 0.
int interface_class(const std::string& name);

// "wifi" when the interface's folder under `sys_net` has "wireless" or
// "phy80211", "ethernet" for an ordinary interface backed by a device, else
// "other".
std::string interface_type(const std::string& name, const std::filesystem::path& sys_net = "/sys/class/net");

// Drops 127/8, then sorts stably by class and private mark.
std::vector<IfaceEntry> rank(const std::vector<RawAddress>& addresses);

namespace macos_impl {
// Enumerates the interfaces (getifaddrs) and ranks them; empty when they
// cannot be enumerated. Wi-Fi is told apart through /sys/class/net/<if>/wireless.
std::vector<IfaceEntry> local_ipv4_addrs();
}  // namespace macos_impl

}  // namespace server::iface
