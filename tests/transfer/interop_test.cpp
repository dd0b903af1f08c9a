// Our archives against Info-ZIP's unzip and Python's zipfile, and archives of
// Info-ZIP's zip 3.0 and of Python read by ours.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "archive_bytes.h"
#include "content.h"
#include "rt/files.h"
#include "support/process.h"
#include "transfer/zip.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transfer::zip::Entry;
using transfertest::random_bytes;
using transfertest::text_bytes;

namespace {

// Debian's own interpreter (the first python3 on PATH may be another build).
constexpr const char* PYTHON = "/usr/bin/python3";

// The status stays -1 when the command doesn't end in time, so a check against 0 fails for a hang
// as for an error.
struct Shell {
  int status = -1;
  std::string out;
};

// A shell command in `dir`, with TZ far from UTC and the C locale.
Shell sh(const fs::path& dir, const std::string& command) {
  // The && makes a failed cd fail the command too, so nothing runs in the wrong folder. The single
  // quotes hold as long as the path has no quote of its own, which is true of the mkdtemp names
  // used here.
  testsupport::Proc p({"/bin/sh", "-c", "cd '" + dir.string() + "' && " + command},
                      {{"TZ", "Pacific/Kiritimati"}, {"LC_ALL", "C"}});
  auto st = p.wait_exit(30s);
  // Standard error is added after standard output, so a failed assertion can print the tool's own
  // message.
  return Shell{st.value_or(-1), p.out() + p.err()};
}

// Each test gets a new fixture object and so a folder of its own: put() lays down the input, sh()
// and python() run there with relative names, and get() fetches what they made.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qm-interop-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // With the error_code overload a failed removal doesn't throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void put(const std::string& rel, std::string_view bytes) {
    fs::create_directories((dir_ / rel).parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a command reads it.
    std::ofstream(dir_ / rel, std::ios::binary) << bytes;
  }
  std::string get(const std::string& rel) { return rt::read_file(dir_ / rel).value_or("<missing>"); }
  Shell python(const std::string& script) {
    put("script.py", script);
    return sh(dir_, std::string(PYTHON) + " script.py");
  }
  fs::path dir_;
};

// The archive's entries as name -> content, for comparing regardless of order.
std::map<std::string, std::string> by_name(const std::vector<Entry>& entries) {
  std::map<std::string, std::string> m;
  for (const auto& e : entries) {
    // A repeated name keeps only its last content, so the map can't show duplicates.
    m[e.name] = e.bytes;
  }
  return m;
}

}  // namespace

TEST_F(Interop, OurArchivesPassUnzipAndPython) {
  // The time-zone far from UTC is the test process's own, where the stamp is taken.
  setenv("TZ", "Pacific/Kiritimati", 1);
  // The C library rereads TZ here; write() must run between the two tzset() calls for its stamp to
  // meet the shifted zone.
  tzset();
  auto archive = transfer::zip::write({{"quillmar.json", text_bytes(5000)},
                                       {"extensions/pad/data/media/clip.bin", random_bytes(40000)},
                                       {"extensions/pad/data/空.txt", ""}});
  unsetenv("TZ");
  tzset();
  put("ours.zip", archive);
  auto t = sh(dir_, "unzip -t ours.zip");
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;

  // Comparing with list(want) checks the order as well as the names. The stamp is read as if it
  // were UTC: a local time from UTC+14 would be 50400 seconds off, far past the 60 allowed.
  auto r = python(R"(
import calendar, time, zipfile
z = zipfile.ZipFile("ours.zip")
assert z.testzip() is None
want = {"quillmar.json": 8, "extensions/pad/data/media/clip.bin": 0, "extensions/pad/data/空.txt": 0}
assert [i.filename for i in z.infolist()] == list(want), [i.filename for i in z.infolist()]
for i in z.infolist():
    assert i.flag_bits == 0x0800, (i.filename, i.flag_bits)
    assert i.create_version == 20 and i.extract_version == 20, i.filename
    assert i.extra == b"" and i.comment == b"", i.filename
    assert i.compress_type == want[i.filename], (i.filename, i.compress_type)
    stamp = calendar.timegm(i.date_time + (0, 0, -1))
    assert abs(stamp - time.time()) < 60, (i.filename, i.date_time, "not UTC")
print("ok")
)");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
}

TEST_F(Interop, ArchivesOfInfoZipAndPythonAreRead) {
  const std::string text = text_bytes(3000);
  const std::string media = random_bytes(20000);
  put("tree/state/a.json", text);
  put("tree/state/deep/b.bin", media);
  put("tree/empty/.keep", "");
  // Only files are listed, so equality also demands that read() leaves out the directory entries
  // zip -r stores.
  const std::map<std::string, std::string> want = {
      {"tree/state/a.json", text}, {"tree/state/deep/b.bin", media}, {"tree/empty/.keep", ""}};

  // Through the pipe zip can't seek back to fill in sizes, so it puts them in a descriptor after
  // the data.
  struct Case {
    const char* name;
    const char* command;
    const char* file;
  } cases[] = {
      {"zip -r: directory entries, extra fields", "zip -q -r made.zip tree", "made.zip"},
      {"zip -r - | cat: data descriptors", "zip -q -r - tree | cat > streamed.zip", "streamed.zip"},
      {"zip -z: a comment", "zip -q -r commented.zip tree && echo 'the comment' | zip -q -z commented.zip",
       "commented.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = sh(dir_, c.command);
    ASSERT_EQ(made.status, 0) << made.out;
    auto archive = get(c.file);
    auto r = transfer::zip::read(archive);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(by_name(*r), want);
  }
  // The fixtures show what they claim: directory entries and extra fields in
  // the first, data descriptors with empty local sizes in the second.
  auto made = get("made.zip");
  EXPECT_NE(made.find("tree/state/"), std::string::npos);
  EXPECT_NE(transfertest::le16(made, 28), 0);  // the first local header's extra field
  auto streamed = get("streamed.zip");
  // Local headers precede the central directory, so the first match is the name in the local
  // header, right after its 30 fixed bytes. Offset 6 holds the flags and 18 the compressed size.
  auto first_file = streamed.find(std::string("tree/state/a.json"));
  ASSERT_NE(first_file, std::string::npos);
  auto header = first_file - 30;
  EXPECT_EQ(transfertest::le16(streamed, header + 6) & 0x8, 0x8);
  EXPECT_EQ(transfertest::le32(streamed, header + 18), 0u);

  // 65535 bytes is the longest comment the format allows. It puts the 22-byte end record 65557
  // bytes before the end of the file, the farthest back a reader has to look.
  auto py = python(R"(
import zipfile
with zipfile.ZipFile("python.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("tree/state/a.json", open("tree/state/a.json", "rb").read())
    z.writestr("tree/state/deep/b.bin", open("tree/state/deep/b.bin", "rb").read())
    z.writestr("tree/empty/.keep", b"")
    z.comment = b"c" * 65535
)");
  ASSERT_EQ(py.status, 0) << py.out;
  auto r = transfer::zip::read(get("python.zip"));
  ASSERT_TRUE(r);
  EXPECT_EQ(by_name(*r), want);
}

TEST_F(Interop, RefusedArchivesOfRealTools) {
  put("f/a.txt", text_bytes(2000));
  // The byte E9 would begin a three-byte UTF-8 sequence, but a dot follows it, so the name is
  // invalid as UTF-8.
  put("f/caf\xe9.txt", "latin-1 name");
  ASSERT_EQ(sh(dir_, "zip -q -P secret encrypted.zip f/a.txt").status, 0);
  ASSERT_EQ(sh(dir_, "zip -q latin1.zip 'f/caf\xe9.txt'").status, 0);
  ASSERT_EQ(sh(dir_, "zip -q plain.zip f/a.txt").status, 0);
  auto py = python(R"(
import zipfile
with zipfile.ZipFile("lzma.zip", "w", zipfile.ZIP_LZMA) as z:
    z.writestr("a.txt", b"x" * 1000)
# Every size as a ZIP64 record: what Python writes for files over 4 GiB.
zipfile.ZIP64_LIMIT = 0
with zipfile.ZipFile("zip64.zip", "w", zipfile.ZIP_STORED) as z:
    z.writestr("a.txt", b"hello")
zipfile.ZIP64_LIMIT = (1 << 31) - 1
assert zipfile.ZipFile("zip64.zip").read("a.txt") == b"hello"
)");
  ASSERT_EQ(py.status, 0) << py.out;
  auto plain = get("plain.zip");
  // The unchanged archive must be read first: it shows that the two cases built from it are
  // refused for their change alone.
  ASSERT_TRUE(transfer::zip::read(plain));
  std::string bad_crc = plain;
  // Offset 16 in a central directory header is the CRC; the local header keeps the right one.
  transfertest::set32(bad_crc, transfertest::central_start(bad_crc) + 16, 0x12345678);

  // The last case adds 65536 zero bytes, which puts the end record 65558 bytes from the end, one
  // more than the longest comment can explain.
  struct Case {
    const char* name;
    std::string archive;
  } cases[] = {
      {"zip -P: encrypted", get("encrypted.zip")},
      {"a name that is not UTF-8", get("latin1.zip")},
      {"Python's LZMA: an unknown method", get("lzma.zip")},
      {"Python's ZIP64 sizes", get("zip64.zip")},
      {"a CRC that does not match", bad_crc},
      {"the end record too far back", plain + std::string(65536, '\0')},
  };
  for (const auto& c : cases) {
    auto r = transfer::zip::read(c.archive);
    ASSERT_FALSE(r) << c.name;
    // All these causes share one message, so the case name is what tells a failure apart.
    EXPECT_EQ(r.error().message, "ファイルが壊れています") << c.name;
  }
}
