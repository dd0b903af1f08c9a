// The file chooser of the settings page: zenity's file selection, one at a
// time, on a thread of its own (it waits for the user without a limit).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/child.h"
#include "base/output.h"
#include "base/text.h"
#include "files/media.h"
#include "rt/fd.h"
#include "rt/files.h"
#include "rt/text.h"

namespace ferntile::files {

namespace {

std::atomic<bool> chooser_busy{false};

}  // namespace

std::string chooser_filter(MediaKind kind) {
  std::string out;
  for (auto ext : info(kind).extensions) {
    if (!out.empty()) {
      out += ' ';
    }
    // GTK matches patterns by case: each letter as both of its cases, so
    // "LOUD.MP3" and "clip.M4A" are offered as "a.mp3" is; digits stay.
    out += "*.";
    for (char c : ext) {
      if (c >= 'a' && c <= 'z') {
        out += fmt::format("[{}{}]", c, static_cast<char>(c - 'a' + 'A'));
      } else {
        out += c;
      }
    }
  }
  return out;
}

namespace {

// zenity exits 1 both when the user cancels and when GTK cannot open the
// display; only the latter leaves this line on its standard error.
std::optional<std::string> display_failure(std::string_view err) {
  auto at = err.find("cannot open display");
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  auto line = err.substr(at);
  line = line.substr(0, line.find('\n'));
  return std::string(rt::trim(line));
}

// Why nobody would see a chooser opened now, if so: there is no screen at
// all, or Quillmar runs on a display of its own that nobody looks at
// (scripts/run without a desktop says so in QUILLMAR_HIDDEN_DISPLAY).
std::optional<std::string> unseen_display() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (set("QUILLMAR_HIDDEN_DISPLAY")) {
    return "Quillmar は見えない画面で動いています";
  }
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
    return "この PC に見える画面がありません";
  }
  return std::nullopt;
}

Json choose(MediaKind kind, const std::string& prompt) {
  std::vector<std::string> argv = {"zenity", "--file-selection", "--title=" + prompt,
                                   "--file-filter=" + chooser_filter(kind)};
  auto proc = child::spawn(argv, {child::In::Null, child::Out::Pipe, child::Err::Pipe});
  if (!proc) {
    return Json{{"error", fmt::format("ファイルを選ぶ画面を出せません（{}）", proc.error().message)}};
  }
  auto done = child::communicate(*proc, {});
  if (!done) {
    return Json{{"error", fmt::format("ファイルを選ぶ画面を出せません（{}）", done.error().message)}};
  }
  auto& [exit, output] = *done;
  if (!output.err.empty()) {
    (void)rt::write_all(STDERR_FILENO, output.err);
  }
  if (!exit.success()) {
    if (auto failure = display_failure(output.err)) {
      return Json{{"error", fmt::format("ファイルを選ぶ画面を出せません（{}）", *failure)}};
    }
    return Json{{"cancel", true}};
  }
  const std::string path(rt::trim(output.out));
  if (path.empty()) {
    return Json{{"cancel", true}};
  }
  auto picked = copy_picked(path, kind);
  if (!picked) {
    return Json{{"error", picked.error().message}};
  }
  return Json{{"src", picked->src}, {"name", picked->name ? Json(*picked->name) : Json(nullptr)}};
}

}  // namespace

std::string sanitize_prompt(std::string_view title, MediaKind kind) {
  std::u32string kept;
  for (char32_t c : rt::decode_utf8(title)) {
    if (c != U'"' && c != U'\\' && !rt::unicode_control(c)) {
      kept.push_back(c);
    }
  }
  if (kept.size() > 80) {
    kept.resize(80);
  }
  std::string out = rt::encode_utf8(kept);
  if (rt::trim(out).empty()) {
    return kind == MediaKind::Image ? "ボタンの画像を選ぶ" : "効果音を選ぶ";
  }
  return out;
}

rt::Result<Picked> copy_picked(const std::string& path, MediaKind kind) {
  std::filesystem::path p(path);
  std::string ext = p.extension().string();
  ext = !ext.empty() && rt::valid_utf8(ext) ? rt::ascii_lower(ext.substr(1)) : std::string();
  const auto& k = info(kind);
  if (std::find(k.extensions.begin(), k.extensions.end(), ext) == k.extensions.end()) {
    return rt::Error(std::string(k.wrong_extension));
  }
  // Without blocking: opening a FIFO for reading would wait for a writer.
  rt::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    return rt::Error(fmt::format("ファイルを読めません（{}）", rt::os_text(errno)));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    return rt::Error(fmt::format("ファイルを読めません（{}）", rt::os_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return rt::Error("ファイルを読めません（ふつうのファイルではありません）");
  }
  const auto too_large = rt::Error(fmt::format("ファイルが大きすぎます（{} MB まで）", k.limit_mb));
  if (static_cast<std::uint64_t>(st.st_size) > k.limit) {
    return too_large;
  }
  // At most one byte past the limit, in case the file grew since fstat.
  auto got = rt::read_capped(fd.get(), k.limit, static_cast<std::uint64_t>(st.st_size));
  if (!got) {
    return rt::Error(fmt::format("ファイルを読めません（{}）", got.error().message));
  }
  const std::string bytes = std::move(got).value();
  if (bytes.size() > k.limit) {
    return too_large;
  }
  auto ref = save_media(bytes, ext, kind);
  if (!ref) {
    return std::move(ref).error();
  }
  Picked out{*ref, std::nullopt};
  if (p.has_filename()) {
    out.name = rt::utf8_lossy(p.filename().string());
  }
  return out;
}

void send_picked(kit::Channel& out, const Json& req_id, MediaKind kind, Json fields) {
  fields["kind"] = "picked";
  fields["what"] = kind == MediaKind::Image ? "image" : "sound";
  fields["reqId"] = req_id;
  out.ext_send("host", std::move(fields));
}

void pick_file(kit::Channel& out, Json req_id, std::string_view what, std::string_view title) {
  MediaKind kind;
  if (what == "image") {
    kind = MediaKind::Image;
  } else if (what == "sound") {
    kind = MediaKind::Sound;
  } else {
    return;
  }
  std::string prompt = sanitize_prompt(title, kind);
  // Answered at once: a chooser nobody sees would wait for a choice forever.
  if (auto why = unseen_display()) {
    send_picked(out, req_id, kind, Json{{"error", fmt::format("ファイルを選ぶ画面を出せません（{}）", *why)}});
    return;
  }
  if (chooser_busy.exchange(true)) {
    send_picked(out, req_id, kind, Json{{"error", "ほかのファイルを選んでいるところです"}});
    return;
  }
  std::thread([&out, req_id = std::move(req_id), kind, prompt = std::move(prompt)] {
    Json reply = choose(kind, prompt);
    chooser_busy = false;
    send_picked(out, req_id, kind, std::move(reply));
  }).detach();
}

}  // namespace ferntile::files
