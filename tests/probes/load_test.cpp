// The program while one request keeps it working for long: nobody else waits
// for it. A phone loads its page and moves the pointer while an import reads
// an archive of hundreds of megabytes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <thread>

#include "support/program.h"
#include "support/xserver.h"
#include "transfer/archive_bytes.h"

// Last: Xlib's macros would rename parts of the headers above.
#include <X11/Xlib.h>

using namespace std::chrono_literals;
using testsupport::Program;
using testsupport::WsPage;

namespace {

// An archive of 16 entries of 16 MiB of zeros each, half of what an import
// reads: small to send, long to inflate. The entries share one compressed
// block, so making it costs one compression.
std::string heavy_archive() {
  const std::string zeros(16u << 20, '\0');
  uLongf size = compressBound(zeros.size());
  std::string zlib(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(zlib.data()), &size, reinterpret_cast<const Bytef*>(zeros.data()),
                      zeros.size(), 1),
            Z_OK);
  // The archive holds raw DEFLATE: without zlib's 2-byte head and 4-byte tail.
  const std::string raw = zlib.substr(2, size - 6);
  const auto crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size()));
  std::vector<transfertest::RawEntry> entries;
  for (int i = 0; i < 16; ++i) {
    entries.push_back({fmt::format("extensions/none/data/zeros{}", i), raw, 8, 0x0800, crc,
                       static_cast<std::uint32_t>(raw.size()), static_cast<std::uint32_t>(zeros.size())});
  }
  return transfertest::raw_archive(entries);
}

struct XDisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

bool pointer_at(Display* d, int x, int y) {
  Window root = 0, child = 0;
  int rx = -1, ry = -1, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return rx == x && ry == y;
}

}  // namespace

TEST(LoadProbe, PagesAndPointersAreAnsweredWhileAnImportInflatesHundredsOfMegabytes) {
  auto x = testsupport::XServer::start(testsupport::XServer::Kind::Xvfb, 1920, 1080);
  Program program(Program::Options{.env = {{"DISPLAY", x.display()}}});
  auto started = testsupport::http(program.port(), "POST", "/api/capture/start", program.key(), R"({"display":0})");
  ASSERT_EQ(started.status, 200) << program.log();
  std::unique_ptr<Display, XDisplayCloser> probe(XOpenDisplay(x.display().c_str()));
  ASSERT_TRUE(probe);
  WsPage phone(program.port(), program.key());
  phone.register_mobile();
  const std::string archive = heavy_archive();

  testsupport::PendingHttp import({.port = program.port(), .limit = 300s},
                                  {.method = "POST", .target = "/api/settings/import", .key = program.key(),
                                   .headers = {{"Content-Type", "application/zip"}}, .body = archive});
  // Until the import answers: page loads and pointer moves, one after the
  // other, each waited for. While one step held up every connection, none
  // came before it ended but those that slipped in while its upload was read.
  constexpr int wanted = 5;
  int pages = 0;
  int pointers = 0;
  for (int i = 0; (pages < wanted || pointers < wanted) && !import.answering(); ++i) {
    auto page = testsupport::http({.port = program.port()}, {.target = "/mobile?key=" + program.key()});
    ASSERT_EQ(page.status, 200) << program.log();
    pages += import.answering() ? 0 : 1;

    const int px = 100 + i;
    const int py = 200;
    phone.send_text(fmt::format(R"({{"type":"pointer","phase":"move","x":{},"y":{}}})", (px + 0.5) / 1920.0,
                                (py + 0.5) / 1080.0));
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!pointer_at(probe.get(), px, py) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(pointer_at(probe.get(), px, py)) << program.log();
    pointers += import.answering() ? 0 : 1;
  }
  EXPECT_GE(pages, wanted) << "page loads answered while the import was read";
  EXPECT_GE(pointers, wanted) << "pointer moves injected while the import was read";
  auto reply = import.reply();
  EXPECT_EQ(reply.status, 200) << program.log();
  EXPECT_EQ(rt::Json::parse(reply.body).value("error", ""), "Quillmar の設定のファイルではありません") << reply.body;
}

// Large uploads are held one after another, not all at once: the second of
// two that would not fit beside each other is not read (not even asked for
// with "100 Continue") until the first is over.
TEST(LoadProbe, LargeUploadsTakeTurnsInsteadOfAllBeingHeldAtOnce) {
  Program program;
  const testsupport::HttpPeer peer{.port = program.port()};
  const std::string head = "POST /api/settings/import HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quillmar-Key: " + program.key() +
                           "\r\nContent-Type: application/zip\r\nContent-Length: " + std::to_string(170u << 20) +
                           "\r\nExpect: 100-continue\r\n\r\n";
  auto first = std::make_unique<testsupport::PendingHttp>(peer, head);
  ASSERT_EQ(first->reply().status, 100) << program.log();
  first->send(std::string(1u << 20, 'a'));
  testsupport::PendingHttp second(peer, head);
  EXPECT_FALSE(second.answering(1000ms)) << "the second upload was let in beside the first";
  first.reset();  // the first client goes away
  EXPECT_EQ(second.reply().status, 100) << program.log();
}
