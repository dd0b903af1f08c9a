#pragma once
// Reading and patching the records of an archive in tests, and archives
// made by hand (for what our writer never produces).

#include <cstdint>
#include <string>
#include <string_view>

namespace transfertest {

inline std::uint32_t le32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  }
  return v;
}
inline std::uint16_t le16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
inline void set16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
inline void set32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
}
inline void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

// Offsets of the records of an archive without a comment.
inline std::size_t end_record(std::string_view a) { return a.size() - 22; }
inline std::size_t central_start(std::string_view a) { return le32(a, end_record(a) + 16); }

// One entry of a hand-made archive: the data as stored and the header fields.
struct RawEntry {
  std::string name;
  std::string data;  // as stored (compressed or not)
  std::uint16_t method = 0;
  std::uint16_t flags = 0x0800;
  std::uint32_t crc = 0;
  std::uint32_t csize = 0;
  std::uint32_t usize = 0;
};

// An archive of these entries, with their fields exactly as given.
inline std::string raw_archive(const std::vector<RawEntry>& entries, std::string_view comment = {}) {
  std::string data;
  std::string central;
  for (const auto& e : entries) {
    const auto offset = static_cast<std::uint32_t>(data.size());
    put32(data, 0x04034B50);
    put16(data, 20);
    put16(data, e.flags);
    put16(data, e.method);
    put16(data, 0);
    put16(data, 0x21);
    put32(data, e.crc);
    put32(data, e.csize);
    put32(data, e.usize);
    put16(data, static_cast<std::uint16_t>(e.name.size()));
    put16(data, 0);
    data += e.name;
    data += e.data;
    put32(central, 0x02014B50);
    put16(central, 20);
    put16(central, 20);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, e.crc);
    put32(central, e.csize);
    put32(central, e.usize);
    put16(central, static_cast<std::uint16_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += e.name;
  }
  std::string out = data + central;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(data.size()));
  put16(out, static_cast<std::uint16_t>(comment.size()));
  out += comment;
  return out;
}

}  // namespace transfertest
