/*
 * Runs one curl process per request and turns its output into a Response. curl checks the url and
 * headers, writes the header lines to a temporary file, passes the body through stdin with
 * child::communicate, and splits the status off the end of stdout. Errors come back as text for
 * the user. The encoders build url and form text separately and share no state with it.
 */
#include "base/http.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/child.h"
#include "base/text.h"
#include "rt/fd.h"
#include "rt/files.h"
#include "rt/text.h"

namespace ferntile::http {

namespace {

constexpr std::string_view NEWLINE_IN_HEADER = "ヘッダーに改行は使えません";

// A folder only we can enter, holding the header lines while curl runs;
// removed with everything in it when the request is over.
class HeaderFile {
 public:
  HeaderFile() = default;
  HeaderFile(const HeaderFile&) = delete;
  HeaderFile& operator=(const HeaderFile&) = delete;
  // The file goes first, because rmdir removes only an empty folder. Each path is set once its
  // object exists, so a create that failed halfway is cleaned up too.
  ~HeaderFile() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
    if (!dir_.empty()) {
      ::rmdir(dir_.c_str());
    }
  }

  rt::Result<void> create(std::string_view content) {
    const char* tmp = std::getenv("TMPDIR");
    // A relative or empty TMPDIR is passed over for /tmp.
    std::string base = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
    std::string tmpl = base + "/ferntile-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {  // 0700
      return rt::Error(rt::os_text(errno));
    }
    dir_ = tmpl;
    std::string path = dir_ + "/headers";
    rt::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      return rt::Error(rt::os_text(errno));
    }
    // Set before writing, so the file is removed even when the write fails.
    path_ = path;
    return rt::write_all(fd.get(), content);
  }

  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// "+123" or "123" with nothing else, up to 65535.
std::optional<std::uint16_t> parse_status(std::string_view s) {
  s = rt::trim(s);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // Digits alone can still be too large: "70000" fails the 65535 check, and a number beyond
  // unsigned long is reported through ec.
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

rt::Result<Response> curl(std::string_view method, std::string_view url, const Headers& headers,
                          std::string_view body) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return rt::Error("URL は http:// か https:// で始めてください");
  }
  // A line break would end the header line early and start another header
  // (curl splits the file at CR as well as LF).
  std::string header_lines;
  for (const auto& [name, value] : headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value)) {
      return rt::Error(std::string(NEWLINE_IN_HEADER));
    }
    header_lines += fmt::format("{}: {}\n", name, value);
  }

  // -q first: curl reads ~/.curlrc unless its very first argument is -q.
  // -g: "[1-2]" and "{a,b}" in a url are sent as written, not expanded.
  std::vector<std::string> argv = {"curl", "-q", "-g", "-sS", "-X", std::string(method), "-m", "15",
                                   "-o", "-", "-w", "\n%{http_code}"};
  // Declared at function level so that the file outlives the curl run and is removed on every
  // return below.
  HeaderFile header_file;
  if (!header_lines.empty()) {
    if (auto st = header_file.create(header_lines); !st) {
      return rt::Error(fmt::format("送れませんでした（{}）", st.error().message));
    }
    argv.push_back("-H");
    argv.push_back("@" + header_file.path());
  }
  // --data-binary sends the bytes of stdin unchanged, line breaks included. Without a Content-Type
  // among the headers, curl labels the body application/x-www-form-urlencoded.
  if (!body.empty()) {
    argv.push_back("--data-binary");
    argv.push_back("@-");
  }
  argv.push_back("--");
  argv.push_back(std::string(url));

  child::Options opts{body.empty() ? child::In::Null : child::In::Pipe, child::Out::Pipe, child::Err::Pipe};
  auto proc = child::spawn(argv, opts);
  if (!proc) {
    return rt::Error(fmt::format("curl を起動できません（{}）", proc.error().message));
  }
  // curl ends itself after 15 s; the extra seconds only guard against a curl
  // that hangs on its own.
  auto done = child::communicate(*proc, body, std::chrono::seconds(25));
  if (!done) {
    if (done.error().timed_out()) {
      return rt::Error("送れませんでした（時間切れ）");
    }
    return rt::Error(done.error().message);
  }
  auto& [exit, output] = *done;
  // An HTTP status such as 404 is no failure here, as curl runs without -f; it reaches the caller
  // in Response. A non-zero exit means that curl itself could not complete the transfer.
  if (!exit.success()) {
    std::string err(rt::trim(rt::utf8_lossy(output.err)));
    if (err.empty()) {
      return rt::Error("送れませんでした");
    }
    return rt::Error(fmt::format("送れませんでした（{}）", err));
  }
  // The last line break is the one -w adds, whatever the body holds. Body "a\nb" with status 200
  // arrives as "a\nb\n200": nl is 3, the status is read from index 4, and cutting to 3 characters
  // restores the body.
  auto nl = output.out.rfind('\n');
  if (nl == std::string::npos) {
    return rt::Error("返事の形が分かりません");
  }
  auto status = parse_status(std::string_view(output.out).substr(nl + 1));
  if (!status) {
    return rt::Error("返事の形が分かりません");
  }
  output.out.resize(nl);
  return Response{*status, std::move(output.out)};
}

// Works on bytes, so a character outside ASCII becomes several escapes: "é" (C3 A9) gives
// "%C3%A9", and a space gives "%20", not "+". The unsigned type keeps c >> 4 within 0 to 15 for
// bytes above 7F.
std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

std::string form_encode(const Headers& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Even an empty key and value leave "=" in out, so this test fails for the first pair alone.
    // {"q", "a b"}, {"x", ""} gives "q=a%20b&x=".
    if (!out.empty()) {
      out.push_back('&');
    }
    out += percent_encode(k);
    out.push_back('=');
    out += percent_encode(v);
  }
  return out;
}

}  // namespace ferntile::http
