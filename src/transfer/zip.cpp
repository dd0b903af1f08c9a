/*
 * Builds and parses ZIP archives held in memory. Writer::add appends a local header and its data
 * to data_ and the matching directory header to central_; finish joins the two and adds the end
 * record, and write runs that sequence for a whole list. Reading goes the other way: it finds the
 * end record, checks the directory and local headers, refuses overlapping entries, and only then
 * unpacks each entry and compares its size and checksum.
 */
#include "transfer/zip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <optional>
#include <set>

#include "rt/text.h"

namespace transfer::zip {

namespace {

constexpr std::uint32_t LOCAL_SIG = 0x04034B50;
constexpr std::uint32_t CENTRAL_SIG = 0x02014B50;
constexpr std::uint32_t END_SIG = 0x06054B50;
constexpr std::size_t LOCAL_LEN = 30;
constexpr std::size_t CENTRAL_LEN = 46;
constexpr std::size_t END_LEN = 22;
constexpr std::size_t MAX_COMMENT = 0xFFFF;
constexpr std::uint16_t VERSION = 20;
constexpr std::uint16_t UTF8_FLAG = 0x0800;
constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;
constexpr int LEVEL = 6;

// Low byte first, whatever the machine's own byte order: 0x0800 goes out as 00 08.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

// Overwrites four bytes that must already exist. Writer::add needs it for the compressed size,
// known only once the data is in place.
void set32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
}

// Neither this nor get32 checks its range: the caller must first make sure the bytes exist.
// Without the unsigned char casts, bytes above 0x7F could be sign-extended and spoil the result.
std::uint16_t get16(std::string_view s, std::uint64_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    (static_cast<unsigned char>(s[at + 1]) << 8));
}

// Starts with the highest byte and shifts it up: 50 4B 01 02 gives 0x02014B50, which is
// CENTRAL_SIG.
std::uint32_t get32(std::string_view s, std::uint64_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  }
  return v;
}

// crc32_z takes a size_t length, so the input needs no splitting into uInt pieces as it does for
// deflate and inflate.
std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// Owns one compression stream and ends it on every way out, provided its set-up succeeded.
// Negative window bits select raw DEFLATE without zlib's header and trailer, as ZIP data requires.
// Copying is off because zlib's internal state refers back to the z_stream it was set up with.
struct Deflater {
  z_stream z{};
  bool ok = false;
  Deflater() { ok = deflateInit2(&z, LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok) {
      deflateEnd(&z);
    }
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

// The window bits must be negative here too, or inflate would expect a zlib header that ZIP data
// does not have.
struct Inflater {
  z_stream z{};
  bool ok = false;
  Inflater() { ok = inflateInit2(&z, -15) == Z_OK; }
  ~Inflater() {
    if (ok) {
      inflateEnd(&z);
    }
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

// Raw DEFLATE of `in` appended to `out` when it comes out shorter than `in`;
// false (and `out` as it was) when it does not or the compressor fails.
bool deflate_into(std::string& out, std::string_view in) {
  if (in.empty()) {
    return false;
  }
  Deflater d;
  if (!d.ok) {
    return false;
  }
  const std::size_t start = out.size();
  // Worth keeping only when shorter than the bytes themselves.
  const std::size_t room = in.size() - 1;
  // Running out of this room is itself the proof that nothing is gained: 100 bytes must fit in 99.
  // A one-byte input gets no room at all and is refused.
  out.resize(start + room);
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  d.z.next_out = reinterpret_cast<Bytef*>(out.data() + start);
  std::size_t in_left = in.size();
  std::size_t out_left = room;
  for (;;) {
    // zlib counts in uInt, so longer buffers go through in pieces. It advances next_in and
    // next_out itself; only the two counts are set again each round.
    const auto in_step = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
    const auto out_step = static_cast<uInt>(std::min<std::size_t>(out_left, UINT_MAX));
    d.z.avail_in = in_step;
    d.z.avail_out = out_step;
    // Z_FINISH says that no input follows, so it goes only with the last piece.
    const int rc = deflate(&d.z, in_step == in_left ? Z_FINISH : Z_NO_FLUSH);
    in_left -= in_step - d.z.avail_in;
    out_left -= out_step - d.z.avail_out;
    // Tested before out_left, since a stream may end exactly as the room is used up.
    if (rc == Z_STREAM_END) {
      out.resize(start + (room - out_left));
      return true;
    }
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || out_left == 0) {
      out.resize(start);
      return false;
    }
  }
}

// Inflates raw DEFLATE data into at most `cap` bytes. The output grows as it
// fills, so a declared size alone never allocates anything.
std::optional<std::string> inflate_capped(std::string_view in, std::uint64_t cap) {
  Inflater f;
  if (!f.ok) {
    return std::nullopt;
  }
  std::string out;
  std::size_t produced = 0;
  std::size_t in_left = in.size();
  f.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  for (;;) {
    // Grows only when full, to the largest of 64 KiB, twice the input and twice the present size,
    // but not past the cap: with a cap of 11, the first buffer is 11 bytes.
    if (produced == out.size()) {
      if (out.size() >= cap) {
        break;  // more output than declared: cut off here, the size check refuses it
      }
      const std::uint64_t grown = std::max<std::uint64_t>({64 * 1024, 2 * in.size(), 2 * out.size()});
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(grown, cap)));
    }
    const auto in_step = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
    const auto out_step = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT_MAX));
    f.z.avail_in = in_step;
    f.z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    f.z.avail_out = out_step;
    const int rc = inflate(&f.z, Z_NO_FLUSH);
    in_left -= in_step - f.z.avail_in;
    produced += out_step - f.z.avail_out;
    if (rc == Z_STREAM_END) {
      break;
    }
    // With output space left, this code can only mean that input is missing. With none left, the
    // next round makes room and carries on.
    if (rc == Z_BUF_ERROR && f.z.avail_out != 0) {
      return std::nullopt;  // the data ends inside the stream
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::nullopt;
    }
  }
  out.resize(produced);
  // Doubling can leave much unused space, and read holds all its results at once, so spare room
  // above a quarter of the content is given back.
  if (out.capacity() - out.size() > out.size() / 4) {
    out.shrink_to_fit();
  }
  return out;
}

}  // namespace

std::string_view broken() { return "ファイルが壊れています"; }

// Hours, minutes and half seconds take 5, 6 and 5 bits; years since 1980, month and day take 7, 4
// and 5. 2024-03-05 13:45:30 gives time 13*2048 + 45*32 + 15 = 28079 and date 44*512 + 3*32 + 5 =
// 22629.
DosTime dos_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  std::int64_t secs = duration_cast<seconds>(t.time_since_epoch()).count();
  // A negative count would make the remainder below negative and spoil the time field.
  if (t.time_since_epoch() < system_clock::duration::zero()) {
    secs = 0;
  }
  const std::int64_t days = secs / 86400;
  const std::int64_t rem = secs % 86400;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(ymd.year());
  const unsigned month = static_cast<unsigned>(ymd.month());
  const unsigned day = static_cast<unsigned>(ymd.day());
  // Only the year is clamped; month and day stay, so 1970-01-01 gives date 33.
  const int year_field = std::clamp(year - 1980, 0, 127);
  DosTime out;
  out.time = static_cast<std::uint16_t>((rem / 3600) * 2048 + ((rem / 60) % 60) * 32 + (rem % 60) / 2);
  out.date = static_cast<std::uint16_t>(year_field * 512 + month * 32 + day);
  return out;
}

Writer::Writer() : Writer(std::chrono::system_clock::now()) {}

Writer::Writer(std::chrono::system_clock::time_point stamp) : stamp_(dos_time(stamp)) {}

bool Writer::add(std::string_view name, std::string_view bytes) {
  // Where the local header starts: the directory header records it, and a refused entry is cut
  // back to it.
  const std::size_t offset = data_.size();
  // Tested before anything is appended, so there is nothing to undo here. These limits also make
  // the later casts of the count, name length and sizes exact.
  if (count_ >= MAX_ENTRIES || name.size() > 0xFFFF || bytes.size() > MAX_FIELD) {
    return false;
  }
  const std::uint32_t crc = crc_of(bytes);
  put32(data_, LOCAL_SIG);
  put16(data_, VERSION);
  put16(data_, UTF8_FLAG);
  const std::size_t method_at = data_.size();
  put16(data_, 0);  // method, known once compressed
  put16(data_, stamp_.time);
  put16(data_, stamp_.date);
  put32(data_, crc);
  const std::size_t csize_at = data_.size();
  put32(data_, 0);
  put32(data_, static_cast<std::uint32_t>(bytes.size()));
  put16(data_, static_cast<std::uint16_t>(name.size()));
  put16(data_, 0);
  data_.append(name);
  const std::size_t data_start = data_.size();
  std::uint16_t method = DEFLATED;
  // On false data_ is unchanged, so the plain bytes land right after the name. Either way the
  // compressed size is at most bytes.size() and fits its field.
  if (!deflate_into(data_, bytes)) {
    method = STORED;
    data_.append(bytes);
  }
  const std::uint64_t csize = data_.size() - data_start;
  // Both method numbers, 0 and 8, fit in the low byte; the high byte is already 0.
  data_[method_at] = static_cast<char>(method);
  set32(data_, csize_at, static_cast<std::uint32_t>(csize));

  put32(central_, CENTRAL_SIG);
  put16(central_, VERSION);
  put16(central_, VERSION);
  put16(central_, UTF8_FLAG);
  put16(central_, method);
  put16(central_, stamp_.time);
  put16(central_, stamp_.date);
  put32(central_, crc);
  put32(central_, static_cast<std::uint32_t>(csize));
  put32(central_, static_cast<std::uint32_t>(bytes.size()));
  put16(central_, static_cast<std::uint16_t>(name.size()));
  put16(central_, 0);  // extra field
  put16(central_, 0);  // comment
  put16(central_, 0);  // disk
  put16(central_, 0);  // internal attributes
  put32(central_, 0);  // external attributes
  put32(central_, static_cast<std::uint32_t>(offset));
  central_.append(name);
  // The compressed size is known only now, so the whole archive is measured after appending.
  // count_ and content_ have not changed yet, and only the two strings need cutting back.
  if (size() > MAX_FIELD) {
    // The central directory's offset would not fit in its field.
    data_.resize(offset);
    central_.resize(central_.size() - CENTRAL_LEN - name.size());
    return false;
  }
  ++count_;
  content_ += bytes.size();
  return true;
}

// The mark must describe an earlier state that this writer still contains: resize would fill up
// with zero bytes if the mark were longer than the strings.
void Writer::rollback(const Mark& m) {
  data_.resize(m.data);
  central_.resize(m.central);
  count_ = m.count;
  content_ = m.content;
}

std::string Writer::finish() && {
  std::string out = std::move(data_);
  const std::uint64_t central_at = out.size();
  const std::uint64_t central_len = central_.size();
  out.reserve(out.size() + central_.size() + END_LEN);
  out.append(central_);
  // Frees the directory's memory, which clear() would normally keep.
  std::string().swap(central_);
  put32(out, END_SIG);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk of the central directory
  // add stops at MAX_ENTRIES, so the count fits 16 bits.
  put16(out, static_cast<std::uint16_t>(count_));
  put16(out, static_cast<std::uint16_t>(count_));
  put32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(central_len, MAX_FIELD)));
  put32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(central_at, MAX_FIELD)));
  put16(out, 0);  // comment
  return out;
}

// The name counts twice because both headers carry it: an 8-byte name with 100 bytes of content
// gives 30 + 46 + 16 + 100 = 192.
std::uint64_t Writer::bound(std::string_view name, std::uint64_t size) {
  return LOCAL_LEN + CENTRAL_LEN + 2 * name.size() + size;
}

void Writer::reserve(std::uint64_t bytes) {
  // Reserving only saves copies, so an out-of-range figure is passed over and the string grows as
  // needed.
  if (bytes < std::numeric_limits<std::size_t>::max() / 2) {
    data_.reserve(static_cast<std::size_t>(bytes));
  }
}

std::string write(std::vector<Entry> entries) {
  Writer w;
  // Starts with the end record, which no entry's bound includes.
  std::uint64_t total = END_LEN;
  for (const auto& e : entries) {
    total += Writer::bound(e.name, e.bytes.size());
  }
  w.reserve(total);
  for (auto& e : entries) {
    (void)w.add(e.name, e.bytes);
    std::string().swap(e.bytes);
  }
  return std::move(w).finish();
}

// Names and data stay views into the archive until the last loop, which copies them, so the
// returned entries do not depend on the archive's memory.
rt::Result<std::vector<Entry>> read(std::string_view a, Cap cap) {
  const rt::Error fail{std::string(broken())};
  const std::uint64_t len = a.size();
  if (len < END_LEN) {
    return fail;
  }
  // The end record: the last signature within reach of the longest comment.
  std::optional<std::uint64_t> end;
  const std::uint64_t lowest = len > END_LEN + MAX_COMMENT ? len - (END_LEN + MAX_COMMENT) : 0;
  for (std::uint64_t at = len - END_LEN;; --at) {
    if (get32(a, at) == END_SIG) {
      end = at;
      break;
    }
    // Must come before the decrement: `at` is unsigned and would wrap below 0 when lowest is 0.
    if (at == lowest) {
      break;
    }
  }
  if (!end) {
    return fail;
  }
  const std::uint64_t total = get16(a, *end + 10);
  std::uint64_t at = get32(a, *end + 16);
  // First every header, so that nothing is inflated before the whole
  // directory is known to be sound.
  struct Item {
    std::string_view name;
    std::uint16_t method;
    std::uint32_t crc;
    std::uint64_t usize;
    std::uint64_t local;    // where its local header starts
    std::string_view data;  // its stored bytes
  };
  std::vector<Item> items;
  std::set<std::string_view> names;
  std::uint64_t content = 0;
  for (std::uint64_t i = 0; i < total; ++i) {
    // The order matters: len - at would wrap if `at` were past the end, and get32 may read only
    // once a full header is known to fit.
    if (at > len || len - at < CENTRAL_LEN || get32(a, at) != CENTRAL_SIG) {
      return fail;
    }
    const std::uint16_t flags = get16(a, at + 8);
    const std::uint16_t method = get16(a, at + 10);
    const std::uint32_t crc = get32(a, at + 16);
    const std::uint64_t csize = get32(a, at + 20);
    const std::uint64_t usize = get32(a, at + 24);
    const std::uint64_t name_len = get16(a, at + 28);
    const std::uint64_t extra_len = get16(a, at + 30);
    const std::uint64_t comment_len = get16(a, at + 32);
    const std::uint64_t local = get32(a, at + 42);
    if (len - at - CENTRAL_LEN < name_len) {
      return fail;
    }
    std::string_view name = a.substr(at + CENTRAL_LEN, name_len);
    if (!rt::valid_utf8(name)) {
      return fail;
    }
    // May point past the end; the next pass checks it before reading there.
    at += CENTRAL_LEN + name_len + extra_len + comment_len;
    // Skipped ahead of the duplicate, size and local header checks, which therefore cover file
    // entries only.
    if (name.ends_with('/')) {
      continue;  // a directory entry
    }
    // Two files of one name: which of them an archive means is anyone's guess.
    if (!names.insert(name).second) {
      return fail;
    }
    if ((flags & 1) != 0 || csize == 0xFFFFFFFFu || usize == 0xFFFFFFFFu) {
      return fail;
    }
    if (local > len || len - local < LOCAL_LEN || get32(a, local) != LOCAL_SIG) {
      return fail;
    }
    // The name and extra lengths come from the local header, as its extra field may differ from
    // the directory's. A local header at 0 with a 5-byte name and no extra field puts the data at
    // 35.
    const std::uint64_t data_at = local + LOCAL_LEN + get16(a, local + 26) + get16(a, local + 28);
    if (data_at > len || len - data_at < csize) {
      return fail;
    }
    // Left out after its headers were checked and its name recorded, so a second entry of that
    // name still fails, but before its size counts towards MAX_CONTENT.
    if (!cap.name.empty() && name == cap.name && usize > cap.max) {
      continue;  // its data is never inflated, however much it says
    }
    content += usize;
    // Compared after each addition and before any inflating. Sizes are below 2^32 and entries at
    // most 65,535, so the 64-bit sum cannot overflow.
    if (content > MAX_CONTENT) {
      return fail;
    }
    items.push_back(Item{name, method, crc, usize, local, a.substr(data_at, csize)});
  }
  // Entries that share their bytes would let a small archive inflate the
  // same data again and again: each must have a place of its own.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(items.size());
  for (const auto& it : items) {
    spans.emplace_back(it.local, static_cast<std::uint64_t>(it.data.data() - a.data()) + it.data.size());
  }
  // Once sorted by start, comparing neighbours is enough to find any overlap. Spans 0–50 and 50–90
  // pass; 0–50 and 40–90 fail, as 40 < 50.
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) {
      return fail;
    }
  }
  std::vector<Entry> out;
  out.reserve(items.size());
  for (const auto& it : items) {
    std::string bytes;
    if (it.method == STORED) {
      if (it.data.size() != it.usize) {
        return fail;
      }
      bytes.assign(it.data);
    } else if (it.method == DEFLATED) {
      // The extra byte exposes data longer than declared: with a declared size of 10, output is
      // cut off at 11 and fails the size check below.
      auto inflated = inflate_capped(it.data, it.usize + 1);
      if (!inflated) {
        return fail;
      }
      bytes = std::move(*inflated);
    } else {
      return fail;
    }
    if (bytes.size() != it.usize || crc_of(bytes) != it.crc) {
      return fail;
    }
    out.push_back(Entry{std::string(it.name), std::move(bytes)});
  }
  return out;
}

}  // namespace transfer::zip
