/*
 * Exercises the zip writer and reader against each other and against archives patched or built by
 * hand. Writer output is checked twice: once by reading it back, once by walking the raw headers
 * from the offsets central_start and end_record give. Reader refusals come from one changed field
 * in a good archive, or from raw entries whose declared sizes and CRC need not match their data.
 * The memory checks depend on order: the largest-allocation probe is reset just before the read it
 * is meant to measure.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>

#include "alloc_probe.h"
#include "archive_bytes.h"
#include "content.h"
#include "transfer/zip.h"

using namespace transfertest;
using transfer::zip::Entry;
using namespace std::chrono;

namespace {

// Raw DEFLATE of `mib` MiB of zero bytes, built from one flushed megabyte
// repeated (each copy refers only to itself), and the content's CRC.
std::pair<std::string, std::uint32_t> deflated_zeros(unsigned mib) {
  const std::string meg(1024 * 1024, '\0');
  z_stream z{};
  // Negative window bits select raw DEFLATE with no zlib header or trailer, which is the form a
  // zip entry holds.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // A megabyte of zeros packs far below this bound, so the single deflate call below takes the
  // whole input.
  std::string block(deflateBound(&z, meg.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(meg.data()));
  z.avail_in = static_cast<uInt>(meg.size());
  z.next_out = reinterpret_cast<Bytef*>(block.data());
  z.avail_out = static_cast<uInt>(block.size());
  // A full flush ends the output on a byte boundary and clears the history, and it does not mark
  // the block as final. That is what lets the block be repeated: a decoder runs from one copy
  // straight into the next.
  deflate(&z, Z_FULL_FLUSH);
  block.resize(z.total_out);
  deflateEnd(&z);
  std::string stream;
  uLong c = 0;
  for (unsigned i = 0; i < mib; ++i) {
    stream += block;
    // Each round continues from the CRC so far, so the result equals the CRC of the whole content
    // without holding it in memory.
    c = crc32_z(c, reinterpret_cast<const Bytef*>(meg.data()), meg.size());
  }
  // The explicit length keeps the second byte, a zero, which would end a plain literal.
  stream += std::string("\x03\x00", 2);  // an empty final block
  return {stream, static_cast<std::uint32_t>(c)};
}

// Compares with both broken() and the literal text, so changing the text that broken() returns
// fails here as well. error() is reached only once the result is known to hold no value.
bool is_broken(const rt::Result<std::vector<Entry>>& r) {
  return !r && r.error().message == transfer::zip::broken() && r.error().message == "ファイルが壊れています";
}

sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

}  // namespace

// The year is stored as an offset from 1980 and held within 0 to 127 while the other fields keep
// their values: 1979-12-31 12:00:01 gives year 0, month 12, day 31. A time before the epoch counts
// as the epoch itself: 400 days earlier is 27 November 1968, yet month and day both come out as 1.
TEST(ZipTime, DosFieldsFromUtc) {
  struct Case {
    const char* name;
    system_clock::time_point t;
    int year_field, month, day, hour, minute, two_seconds;
  } cases[] = {
      {"last second of a day", at(2024, 2, 29, 23, 59, 59), 44, 2, 29, 23, 59, 29},
      {"epoch", sys_seconds{}, 0, 1, 1, 0, 0, 0},
      {"before the epoch", sys_seconds{} - hours{24 * 400}, 0, 1, 1, 0, 0, 0},
      {"before 1980", at(1979, 12, 31, 12, 0, 1), 0, 12, 31, 12, 0, 0},
      {"1980", at(1980, 1, 1, 0, 0, 2), 0, 1, 1, 0, 0, 1},
      {"2107", at(2107, 12, 31, 1, 2, 3), 127, 12, 31, 1, 2, 1},
      {"past 2107", at(2150, 6, 1, 0, 0, 0), 127, 6, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto d = transfer::zip::dos_time(c.t);
    // The date packs 7 bits of year, 4 of month and 5 of day; the time packs 5 bits of hour, 6 of
    // minute and 5 of seconds halved. The first case gives 44 * 512 + 2 * 32 + 29 = 22621 for the
    // date, and its 59 seconds are stored as 29.
    EXPECT_EQ(d.date >> 9, c.year_field) << c.name;
    EXPECT_EQ((d.date >> 5) & 0xF, c.month) << c.name;
    EXPECT_EQ(d.date & 0x1F, c.day) << c.name;
    EXPECT_EQ(d.time >> 11, c.hour) << c.name;
    EXPECT_EQ((d.time >> 5) & 0x3F, c.minute) << c.name;
    EXPECT_EQ(d.time & 0x1F, c.two_seconds) << c.name;
  }
}

TEST(ZipTime, WriterStampsUtcWhateverTheTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: a different date most of the day
  tzset();
  // The stamp moves in two-second steps, and a step may end while the archive is written. Taking
  // the time on both sides lets the stamp match either one.
  auto before = system_clock::now();
  auto archive = transfer::zip::write({{"a", "x"}});
  auto after = system_clock::now();
  // An unset TZ is removed again rather than set to an empty string, since the two can select
  // different zones.
  old ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
  tzset();
  auto cd = central_start(archive);
  transfer::zip::DosTime got{le16(archive, cd + 12), le16(archive, cd + 14)};
  EXPECT_TRUE(got == transfer::zip::dos_time(before) || got == transfer::zip::dos_time(after));
}

TEST(ZipWriter, RecordsAndMethodsReadBack) {
  // The four entries cover the choice of method: repetitive text shrinks and is deflated (8),
  // while empty, random and very short content is stored (0). The last name has multi-byte
  // characters, so its length field must count bytes.
  std::vector<Entry> entries = {
      {"quillmar.json", text_bytes(4000)},
      {"empty", ""},
      {"media.bin", random_bytes(70000)},
      {"extensions/pad/data/日本語.txt", "short"},
  };
  auto archive = transfer::zip::write(entries);
  auto back = transfer::zip::read(archive);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, entries);

  const std::uint16_t methods[] = {8, 0, 0, 0};
  std::size_t local_total = 0;
  std::size_t at = central_start(archive);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    ASSERT_EQ(le32(archive, at), 0x02014B50u);
    EXPECT_EQ(le16(archive, at + 4), 20);      // made by
    EXPECT_EQ(le16(archive, at + 6), 20);      // needed
    EXPECT_EQ(le16(archive, at + 8), 0x0800);  // UTF-8 names
    EXPECT_EQ(le16(archive, at + 10), methods[i]);
    EXPECT_EQ(le32(archive, at + 16), crc(entries[i].bytes));
    EXPECT_EQ(le32(archive, at + 24), entries[i].bytes.size());
    if (methods[i] == 0) {
      EXPECT_EQ(le32(archive, at + 20), entries[i].bytes.size());
    } else {
      EXPECT_LT(le32(archive, at + 20), entries[i].bytes.size());
    }
    EXPECT_EQ(le16(archive, at + 30), 0);  // extra
    EXPECT_EQ(le16(archive, at + 32), 0);  // comment
    EXPECT_EQ(le32(archive, at + 38), 0u);
    // local_total sums the records before this one, so the equality shows that local records lie
    // end to end in entry order: 30 header bytes, the name, then the packed data.
    const std::size_t local = le32(archive, at + 42);
    EXPECT_EQ(local, local_total);
    // The local header repeats the central one's fields.
    EXPECT_EQ(archive.compare(local + 4, 26, archive, at + 6, 26), 0);
    local_total += 30 + entries[i].name.size() + le32(archive, at + 20);
    // Name length alone is enough to reach the next header, as the extra and comment lengths were
    // just checked to be zero.
    at += 46 + le16(archive, at + 28);
  }
  const auto end = end_record(archive);
  EXPECT_EQ(le32(archive, end), 0x06054B50u);
  EXPECT_EQ(le16(archive, end + 8), entries.size());
  EXPECT_EQ(le16(archive, end + 10), entries.size());
  // The central directory starts where the last local record ends and runs up to the end record,
  // so its size and its offset both follow from local_total.
  EXPECT_EQ(le32(archive, end + 12), end - local_total);
  EXPECT_EQ(le32(archive, end + 16), local_total);
  EXPECT_EQ(le16(archive, end + 20), 0);
  EXPECT_EQ(crc(""), 0u);
}

// A rollback must undo the count, the content total and the bytes written since the mark;
// otherwise the next entry would get a wrong offset. The content is 2 + 5000 + 1 = 5003 bytes
// before it.
TEST(ZipWriter, RollbackTakesAGroupBackOut) {
  transfer::zip::Writer w;
  ASSERT_TRUE(w.add("quillmar.json", "{}"));
  auto m = w.mark();
  ASSERT_TRUE(w.add("extensions/a/data/x", text_bytes(5000)));
  ASSERT_TRUE(w.add("extensions/a/data/y", "y"));
  EXPECT_EQ(w.count(), 3u);
  EXPECT_EQ(w.content(), 5003u);
  w.rollback(m);
  ASSERT_TRUE(w.add("extensions/b/data/z", "z"));
  auto back = transfer::zip::read(std::move(w).finish());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<Entry>{{"quillmar.json", "{}"}, {"extensions/b/data/z", "z"}}));
}

TEST(ZipReader, EmptyArchives) {
  auto ours = transfer::zip::read(transfer::zip::write({}));
  ASSERT_TRUE(ours);
  EXPECT_TRUE(ours->empty());
  auto bare = transfer::zip::read(raw_archive({}));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->empty());
}

// The unpatched archive is read first, so each refusal below stems from its single change.
TEST(ZipReader, Refusals) {
  const std::string text = text_bytes(3000);
  const auto good = transfer::zip::write({{"a.txt", text}, {"b.bin", random_bytes(500)}});
  ASSERT_TRUE(transfer::zip::read(good));
  const std::size_t cd = central_start(good);
  // 46 fixed bytes plus the five of "a.txt"; the writer adds no extra field or comment.
  const std::size_t cd2 = cd + 46 + 5;  // the second central header
  auto patched = [&](auto change) {
    std::string a = good;
    change(a);
    return a;
  };
  // Several cases sit one step past a limit: 21 bytes against a 22-byte end record, 3001 and 2999
  // against 3000 bytes of text, and 65536 trailing bytes where a comment can have 65535. Sizes,
  // flags and methods are patched in the central header, leaving the local one as it was.
  struct Case {
    const char* name;
    std::string archive;
  } cases[] = {
      {"shorter than an end record", good.substr(0, 21)},
      {"no end record", std::string(200, 'x')},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"central directory past the end", patched([&](std::string& a) { set32(a, end_record(a) + 16, 0xFFFFFF00u); })},
      {"more entries than headers", patched([&](std::string& a) { set16(a, end_record(a) + 10, 3); })},
      {"bad central signature", patched([&](std::string& a) { a[cd2] = 'Q'; })},
      {"bad local signature", patched([&](std::string& a) { a[0] = 'Q'; })},
      {"local header past the end", patched([&](std::string& a) { set32(a, cd2 + 42, 0xFFFFFFF0u); })},
      {"encrypted", patched([&](std::string& a) { set16(a, cd + 8, 0x0801); })},
      {"ZIP64 compressed size", patched([&](std::string& a) { set32(a, cd + 20, 0xFFFFFFFFu); })},
      {"ZIP64 uncompressed size", patched([&](std::string& a) { set32(a, cd + 24, 0xFFFFFFFFu); })},
      {"unknown method", patched([&](std::string& a) { set16(a, cd + 10, 12); })},
      {"deflate gives fewer bytes than declared", patched([&](std::string& a) { set32(a, cd + 24, 3001); })},
      {"deflate gives more bytes than declared", patched([&](std::string& a) { set32(a, cd + 24, 2999); })},
      {"stored sizes differ", patched([&](std::string& a) { set32(a, cd2 + 24, 499); })},
      {"data past the end", patched([&](std::string& a) { set32(a, cd2 + 20, 0x7FFFFFFFu); })},
      {"CRC mismatch", patched([&](std::string& a) { a[le32(a, cd2 + 42) + 30 + 5 + 10] ^= 1; })},
      {"corrupt DEFLATE data", patched([&](std::string& a) { a[30 + 5] = '\xFF'; a[30 + 6] = '\xFF'; })},
      {"name not UTF-8", patched([&](std::string& a) { a[cd2 + 46] = '\xC3'; })},
      {"central name past the end", patched([&](std::string& a) { set16(a, cd2 + 28, 0xFFFF); })},
      {"end record too far back", good + std::string(65536, '\0')},
      {"two files of one name", transfer::zip::write({{"a.txt", "first"}, {"b.bin", "b"}, {"a.txt", "second"}})},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(is_broken(transfer::zip::read(c.archive))) << c.name;
  }
}

// The comment length is a 16-bit field, so 65535 is its maximum and the search for the end record
// must reach back that far plus the record's own 22 bytes.
TEST(ZipReader, LongestCommentIsReached) {
  const std::string data = "hello";
  // The fields are name, data, method, flags, CRC, packed size and declared size.
  RawEntry e{"a.txt", data, 0, 0x0800, crc(data), 5, 5};
  auto r = transfer::zip::read(raw_archive({e}, std::string(65535, 'c')));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].bytes, "hello");
}

// The capped entry is left out unread once it declares more than its cap,
// even when its data would be refused; the others are read as always.
TEST(ZipReader, AnEntryOverItsCapIsLeftOutUnread) {
  const std::string data = "0123456789";
  const RawEntry settings{"quillmar.json", data, 0, 0x0800, crc(data), 10, 10};
  // Declares 1 GiB, above the reader's total limit, with data that is not valid DEFLATE. The read
  // succeeds only if the entry is dropped before its data is inflated and before its size counts
  // towards the total.
  const RawEntry corrupt{"quillmar.json", std::string(10, '\xFF'), 8, 0x0800, 0, 10, 1u << 30};
  const RawEntry other{"extensions/a/data/x", data, 0, 0x0800, crc(data), 10, 10};
  using Names = std::vector<std::string>;
  // The result must hold a value, since it is dereferenced without a check.
  auto names = [](const rt::Result<std::vector<Entry>>& r) {
    Names out;
    for (const auto& e : *r) {
      out.push_back(e.name);
    }
    return out;
  };
  // The cap is inclusive: ten bytes pass a cap of 10 and are left out at 9.
  struct Case {
    RawEntry entry;
    std::uint64_t cap;
    Names read;
  } cases[] = {
      {settings, 10, {"quillmar.json", "extensions/a/data/x"}},
      {settings, 9, {"extensions/a/data/x"}},
      {corrupt, 1u << 20, {"extensions/a/data/x"}},
  };
  for (const auto& c : cases) {
    auto r = transfer::zip::read(raw_archive({c.entry, other}), {"quillmar.json", c.cap});
    ASSERT_TRUE(r) << c.cap;
    EXPECT_EQ(names(r), c.read) << c.cap;
  }
  // Only the named entry is capped.
  EXPECT_EQ(names(transfer::zip::read(raw_archive({settings, other}), {"other.json", 1})),
            (Names{"quillmar.json", "extensions/a/data/x"}));
}

// A trailing slash in the name marks a directory. It produces no entry, and the walk must still
// step over its header to find the file behind it.
TEST(ZipReader, DirectoryEntriesAreSkippedUnchecked) {
  const std::string data = "x";
  // Flags and sizes a file entry would be refused for.
  RawEntry dir{"folder/", "", 99, 0x0801, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
  RawEntry file{"folder/x", data, 0, 0x0800, crc(data), 1, 1};
  auto r = transfer::zip::read(raw_archive({dir, file}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name, "folder/x");
}

// Declared sizes decide nothing about memory: a small archive that claims
// hundreds of megabytes is refused without a large allocation.
TEST(ZipReader, LyingSizesAllocateNothingLarge) {
  const std::string small = text_bytes(600);
  const std::string packed = raw_deflate(small);
  const std::uint32_t mib = 1024 * 1024;
  // 511 MiB stays below the total limit, so the refusal has to come from the data and not from the
  // sum of the declared sizes.
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
  } cases[] = {
      {"one entry declaring 511 MiB", {{"a", packed, 8, 0x0800, crc(small), static_cast<std::uint32_t>(packed.size()), 511 * mib}}},
  };
  for (const auto& c : cases) {
    auto archive = raw_archive(c.entries);
    ASSERT_LT(archive.size(), 1024u) << c.name;
    // Reset after the archive is built, so the building does not count.
    reset_largest_allocation();
    EXPECT_TRUE(is_broken(transfer::zip::read(archive))) << c.name;
    EXPECT_LT(largest_allocation(), 1024u * 1024u) << c.name;
  }
  // Real content over 512 MiB: refused before any of it is inflated. The
  // same construction at 2 MiB reads back, so the data itself is sound.
  auto [two, two_crc] = deflated_zeros(2);
  auto small_zeros = transfer::zip::read(
      raw_archive({{"z", two, 8, 0x0800, two_crc, static_cast<std::uint32_t>(two.size()), 2 * mib}}));
  ASSERT_TRUE(small_zeros);
  EXPECT_EQ((*small_zeros)[0].bytes, std::string(2 * mib, '\0'));
  auto [zeros, zeros_crc] = deflated_zeros(513);
  auto over = raw_archive({{"z", zeros, 8, 0x0800, zeros_crc, static_cast<std::uint32_t>(zeros.size()), 513 * mib}});
  // deflated_zeros holds a whole megabyte itself, which would break the bound below if the probe
  // were reset any earlier.
  reset_largest_allocation();
  EXPECT_TRUE(is_broken(transfer::zip::read(over)));
  EXPECT_LT(largest_allocation(), 1024u * 1024u);
  // Exactly 512 MiB declared in all is not over the limit: the refusal then
  // comes from the data, still without a large allocation.
  std::vector<RawEntry> edge = {
      {"a", packed, 8, 0x0800, crc(small), static_cast<std::uint32_t>(packed.size()), 256 * mib},
      {"b", small, 0, 0x0800, crc(small), static_cast<std::uint32_t>(small.size()), 256 * mib}};
  // Either entry is refused for its data: one inflates to 600 bytes and the other stores 600, each
  // against 256 MiB declared.
  reset_largest_allocation();
  EXPECT_TRUE(is_broken(transfer::zip::read(raw_archive(edge))));
  EXPECT_LT(largest_allocation(), 1024u * 1024u);
}
