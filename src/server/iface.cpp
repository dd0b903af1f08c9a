/*
 * Builds the list of this machine's IPv4 addresses in order of preference. local_ipv4_addrs copies
 * what getifaddrs reports into RawAddress records, gives each a type through interface_type, and
 * passes them to rank, which filters, sorts and formats them. Both the typing and the ranking lean
 * on interface_class, which judges an interface by its name alone. No state is kept between calls,
 * so each call reflects the interfaces as they are at that moment.
 */
#include "server/iface.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "rt/text.h"

namespace server::iface {

namespace {

struct IfaddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};
using IfaddrsPtr = std::unique_ptr<ifaddrs, IfaddrsFree>;

// macOS names first, then what Linux calls the same kinds of interface.
constexpr std::string_view SECONDARY_PREFIXES[] = {
    "utun", "awdl",   "llw",  "bridge", "gif",    "stf",       "tap",   "vmnet", "vboxnet",
    "tun",  "wg",     "ppp",  "docker", "br-",    "veth",      "virbr", "vnet",  "zt",
    "lxcbr", "lxdbr", "podman", "cni",  "flannel", "tailscale", "vxlan",
};

// The 172.16/12 block does not count here, so such an address sorts with the public ones of its
// class.
bool is_private(const std::array<std::uint8_t, 4>& ip) { return (ip[0] == 192 && ip[1] == 168) || ip[0] == 10; }

}  // namespace

std::string interface_type(const std::string& name, const std::filesystem::path& sys_net) {
  // The name comes from the kernel, but never let it walk out of the folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return "other";
  }
  // With an error code, exists() answers false instead of throwing, so a system without this
  // folder ends at "other".
  std::error_code ec;
  std::filesystem::path dir = sys_net / name;
  if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec)) {
    return "wifi";
  }
  // The wireless test has to come first: a Wi-Fi card can have a "device" entry too and would be
  // called ethernet here.
  if (interface_class(name) == 0 && std::filesystem::exists(dir / "device", ec)) {
    return "ethernet";
  }
  return "other";
}

rt::Json IfaceEntry::to_json() const { return rt::Json{{"ip", ip}, {"name", name}, {"type", type}}; }

int interface_class(const std::string& name) {
  auto l = rt::ascii_lower(name);
  for (auto p : SECONDARY_PREFIXES) {
    // Only the start of the name counts: "Docker0" is lowered and matches "docker", while "br0"
    // matches neither "br-" nor "bridge" and stays in class 0.
    if (l.starts_with(p)) {
      return 2;
    }
  }
  return 0;
}

std::vector<IfaceEntry> rank(const std::vector<RawAddress>& addresses) {
  struct Ranked {
    int cls;
    bool marked;
    // Points into the caller's vector, which stays unchanged until the results are built.
    const RawAddress* a;
  };
  std::vector<Ranked> kept;
  for (const auto& a : addresses) {
    if (a.ip[0] == 127) {
      continue;
    }
    kept.push_back({interface_class(a.name), is_private(a.ip), &a});
  }
  // Lower class first, then marked before unmarked. For example utun3 (2, marked), en0 (0,
  // unmarked) and en1 (0, marked) come out as en1, en0, utun3; full ties keep their input order.
  std::stable_sort(kept.begin(), kept.end(), [](const Ranked& x, const Ranked& y) {
    if (x.cls != y.cls) {
      return x.cls < y.cls;
    }
    // False both ways when the marks are equal, as the strict ordering that the sort requires.
    return x.marked && !y.marked;
  });
  std::vector<IfaceEntry> out;
  out.reserve(kept.size());
  for (const auto& r : kept) {
    out.push_back({fmt::format("{}.{}.{}.{}", r.a->ip[0], r.a->ip[1], r.a->ip[2], r.a->ip[3]), r.a->name, r.a->type});
  }
  return out;
}

namespace macos_impl {

std::vector<IfaceEntry> local_ipv4_addrs() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    return {};
  }
  // Owns the list from here on, so it is freed on return; names and addresses must be copied out
  // before then.
  IfaddrsPtr list(raw);
  std::vector<RawAddress> found;
  for (ifaddrs* i = list.get(); i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test must precede the
    // family test.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr) {
      continue;
    }
    sockaddr_in sin{};
    // Copied rather than cast, which avoids reading a sockaddr through a pointer to another type.
    std::memcpy(&sin, i->ifa_addr, sizeof sin);
    RawAddress a;
    a.name = i->ifa_name;
    std::memcpy(a.ip.data(), &sin.sin_addr.s_addr, 4);  // network order is the dotted order
    found.push_back(std::move(a));
  }
  for (auto& a : found) {
    a.type = a.ip[0] == 127 ? "other" : interface_type(a.name);
  }
  return rank(found);
}

}  // namespace macos_impl

}  // namespace server::iface
