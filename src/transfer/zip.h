#pragma once
// The ZIP subset of the settings archive, in memory: local headers, names and
// data, then the central directory and the end record. UTF-8 names, no
// encryption, no ZIP64, no extra fields, stored (0) or raw DEFLATE (8).
// Every number in the records is little-endian.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace transfer::zip {

struct Entry {
  std::string name;   // UTF-8, "/" between parts
  std::string bytes;  // the uncompressed content
  bool operator==(const Entry&) const = default;
};

// What the format can hold without ZIP64 records.
inline constexpr std::size_t MAX_ENTRIES = 0xFFFF;
inline constexpr std::uint64_t MAX_FIELD = 0xFFFFFFFEu;  // 0xFFFFFFFF marks ZIP64
// The reader refuses archives whose file entries add up to more than this.
inline constexpr std::uint64_t MAX_CONTENT = 512ull * 1024 * 1024;

// The one text every refusal of the reader gives.
std::string_view broken();

// DOS time and date fields of a moment in UTC (two-second resolution; years
// before 1980 give year 0, the year field stops at 127; moments before 1970
// count as 1970-01-01 00:00:00).
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  bool operator==(const DosTime&) const = default;
};
DosTime dos_time(std::chrono::system_clock::time_point t);

// Builds an archive entry by entry. Each entry is compressed straight into
// the archive, so the writer holds the archive once and no separate
// compressed copy. A mark taken before a group of entries lets the caller take
// the whole group back out.
class Writer {
 public:
  Writer();  // stamps every entry with the current time
  explicit Writer(std::chrono::system_clock::time_point stamp);

  // Appends one entry; false (and nothing appended) when the archive cannot
  // hold it: the entry count, a name longer than 65,535 bytes, or a size or
  // offset past 32 bits.
  bool add(std::string_view name, std::string_view bytes);

  struct Mark {
    std::size_t data = 0;
    std::size_t central = 0;
    std::size_t count = 0;
    std::uint64_t content = 0;
  };
  Mark mark() const { return Mark{data_.size(), central_.size(), count_, content_}; }
  void rollback(const Mark& m);

  std::size_t count() const { return count_; }
  // Sum of the entries' uncompressed sizes.
  std::uint64_t content() const { return content_; }
  // The archive's length if it were finished now.
  std::uint64_t size() const { return data_.size() + central_.size() + 22; }

  // The most an entry can add to the archive (stored, with both headers).
  static std::uint64_t bound(std::string_view name, std::uint64_t size);
  // Room for this many archive bytes in one piece, so that the archive is
  // not copied as it grows (22 bytes of end record included).
  void reserve(std::uint64_t bytes);

  // The finished archive (the writer is used up).
  std::string finish() &&;

 private:
  DosTime stamp_;
  std::string data_;     // local headers, names and data
  std::string central_;  // central directory headers and names
  std::size_t count_ = 0;
  std::uint64_t content_ = 0;
};

// The archive of these entries, in order. Each entry's bytes are released as
// soon as it is written. An entry the format cannot hold is left out (the
// settings export keeps far inside those limits).
std::string write(std::vector<Entry> entries);

// An entry the reader leaves out, unread, when it declares more than `max`
// bytes: one the caller would refuse at that size anyway.
struct Cap {
  std::string_view name;
  std::uint64_t max = 0;
};

// The entries of an archive in central directory order (directory entries
// and the capped one over its cap left out), or broken() for anything outside
// the subset or inconsistent.
rt::Result<std::vector<Entry>> read(std::string_view archive, Cap cap = {});

}  // namespace transfer::zip
