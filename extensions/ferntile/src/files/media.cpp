/*
 * Stores pictures and sounds under names derived from their bytes, and moves them in and out as
 * Base64 JSON. Import runs each member through import_one, which decodes it and hands it to
 * save_media; save_media names the content and lets place_file put it on disk. Export and pruning
 * work the other way: they walk a JSON value for strings that are media references and map those
 * back to files. media_kind is the shared gate, since a string or file name that fails it is
 * neither exported nor pruned. import_export_job picks the direction and turns the result into the
 * API reply.
 */
#include "files/media.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/output.h"
#include "base/text.h"
#include "files/config_files.h"
#include "rt/base64.h"
#include "rt/fd.h"
#include "rt/hash.h"
#include "rt/files.h"
#include "rt/text.h"

namespace ferntile::files {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
// Caps both the estimated size of an export reply and the read of a single file for it.
constexpr std::uint64_t EXPORT_LIMIT = 50 * MIB;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Writes `bytes` to a temporary file in `dir` and moves it to `target`
// unless that exists already (another import of the same content won).
rt::Result<void> place_file(const fs::path& dir, const fs::path& target, std::string_view bytes) {
  // The temporary file sits in the target's own folder, because a rename cannot cross file
  // systems. Its leading dot makes media_kind reject the name, so prune_media does not delete a
  // file that is still being written.
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp replaces the six X characters in tmpl itself, so from here on tmpl is the real path
  // that unlink and rename need.
  rt::Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) {
    return rt::Error(rt::os_text(errno));
  }
  auto fail = [&](rt::Error e) -> rt::Result<void> {
    ::unlink(tmpl.c_str());
    return e;
  };
  // The user's alone whatever the umask.
  if (::fchmod(fd.get(), 0600) != 0) {
    return fail(rt::Error(rt::os_text(errno)));
  }
  if (auto st = rt::write_all(fd.get(), bytes); !st) {
    return fail(st.error());
  }
  // The data is flushed before the file gets its final name; otherwise a crash could leave a
  // correct name on incomplete content, and save_media would later take that file as already
  // stored.
  if (::fsync(fd.get()) != 0) {
    return fail(rt::Error(rt::os_text(errno)));
  }
  if (auto closed = fd.close(); !closed) {
    return fail(closed.error());
  }
  if (::renameat2(AT_FDCWD, tmpl.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  // Kept at once, since the unlink calls below may overwrite errno.
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace rename: a hard link does the same.
    if (::link(tmpl.c_str(), target.c_str()) == 0 || errno == EEXIST) {
      ::unlink(tmpl.c_str());
      return {};
    }
    err = errno;
  }
  ::unlink(tmpl.c_str());
  // An existing target counts as success: its name comes from the content, so the caller's
  // reference is valid whoever wrote it.
  if (err == EEXIST) {
    return {};
  }
  return rt::Error(rt::os_text(err));
}

// Walks arrays and object values recursively; object keys are not examined. The whole string has
// to be a reference, so "img/0123456789abcdef.png" is taken but the same text inside a sentence is
// not. Duplicates stay in the output.
void collect(const Json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (MediaKind k : {MediaKind::Image, MediaKind::Sound}) {
      const auto& p = info(k).prefix;
      if (s.starts_with(p) && media_kind(std::string_view(s).substr(p.size()), k)) {
        out.push_back(s);
      }
    }
  } else if (v.is_array() || v.is_object()) {
    for (const auto& e : v) {
      collect(e, out);
    }
  }
}

// The kind named by a reference or import name, and the rest after its prefix.
std::optional<std::pair<MediaKind, std::string_view>> split_prefix(std::string_view name) {
  // The returned view points into `name`, so the caller's string must outlive it.
  for (MediaKind k : {MediaKind::Image, MediaKind::Sound}) {
    if (name.starts_with(info(k).prefix)) {
      return std::make_pair(k, name.substr(info(k).prefix.size()));
    }
  }
  return std::nullopt;
}

// The comparison is case-sensitive: import_one lowers the extension first, while media_kind relies
// on this to refuse "PNG".
bool allowed(MediaKind kind, std::string_view ext) {
  const auto& exts = info(kind).extensions;
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

// Checks and stores one import member; the error is its refusal text.
rt::Result<std::string> import_one(const std::string& name, Json& content) {
  if (!content.is_string()) {
    return rt::Error("base64 ではありません");
  }
  auto split = split_prefix(name);
  if (!split) {
    return rt::Error("img/ か sounds/ の名前ではありません");
  }
  auto [kind, rest] = *split;
  // Only the extension of `rest` is used further on. "img/My Cat.PNG" passes, gives "png", and is
  // stored under its content name, so the sent name does not become part of a path.
  bool bad = rest.empty() || rest.find("..") != std::string_view::npos ||
             rest.find_first_of("/:\\") != std::string_view::npos;
  for (char32_t c : rt::decode_utf8(rest)) {
    bad = bad || rt::unicode_control(c);
  }
  if (bad) {
    return rt::Error("名前が正しくありません");
  }
  // The last dot counts, so "a.b.png" gives "png". Without a dot the extension is empty, which
  // allowed() refuses.
  auto dot = rest.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : rt::ascii_lower(rest.substr(dot + 1));
  if (!allowed(kind, ext)) {
    return rt::Error(std::string(info(kind).wrong_extension));
  }
  auto bytes = rt::base64_decode(content.get_ref<const std::string&>());
  if (!bytes) {
    return rt::Error("base64 が壊れています");
  }
  content = nullptr;  // the text is no longer needed: one copy less while storing
  if (bytes->empty() || bytes->size() > info(kind).limit) {
    return rt::Error(fmt::format("ファイルが大きすぎます（{} MB まで）", info(kind).limit_mb));
  }
  return save_media(*bytes, ext, kind);
}

}  // namespace

const KindInfo& info(MediaKind kind) {
  static const KindInfo image{"img/", {"png", "jpg", "jpeg", "gif", "webp", "bmp"}, 5 * MIB, 5,
                              "PNG・JPEG・GIF・WebP・BMP の画像を選んでください"};
  static const KindInfo sound{"sounds/", {"mp3", "wav", "m4a"}, 20 * MIB, 20, "MP3・WAV・M4A の音を選んでください"};
  return kind == MediaKind::Image ? image : sound;
}

std::optional<fs::path> exe_dir() {
  std::error_code ec;
  // On Linux this link names the running binary. The result does not depend on the working
  // directory or on how the program was started.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) {
    return std::nullopt;
  }
  return exe.parent_path();
}

std::optional<fs::path> media_dir(MediaKind kind) {
  auto dir = exe_dir();
  if (!dir) {
    return std::nullopt;
  }
  return kind == MediaKind::Image ? *dir / "ui" / "img" : *dir / "sounds";
}

bool media_kind(std::string_view name, MediaKind kind) {
  // 18 is 16 digits, the dot and at least one extension character. The length test comes first, so
  // name[16] is not read past the end.
  if (name.size() < 18 || name[16] != '.') {
    return false;
  }
  for (std::size_t i = 0; i < 16; ++i) {
    if (!is_hex(name[i])) {
      return false;
    }
  }
  return allowed(kind, name.substr(17));
}

// The hash is padded with zeros to 16 digits, which media_kind requires: a hash of 0xab becomes
// "00000000000000ab". Writing "jpeg" as "jpg" gives the same picture one name under either
// extension.
std::string content_name(std::string_view bytes, std::string_view extension) {
  return fmt::format("{:016x}.{}", rt::fnv1a_64(bytes), extension == "jpeg" ? std::string_view("jpg") : extension);
}

rt::Result<std::string> save_media(std::string_view bytes, std::string_view extension, MediaKind kind) {
  const std::string name = content_name(bytes, extension);
  auto dir = media_dir(kind);
  if (!dir) {
    return rt::Error("FERNTILE のフォルダが分かりません");
  }
  if (auto made = rt::create_private_dirs(*dir); !made) {
    return rt::Error(fmt::format("ファイルを置くフォルダを作れません（{}）", made.error().chain()));
  }
  const auto target = *dir / name;
  const std::string ref = std::string(info(kind).prefix) + name;
  struct stat st{};
  // Spares writing a temporary file for known content. It does not have to be free of races,
  // because place_file copes with a target that appears afterwards.
  if (::lstat(target.c_str(), &st) == 0) {
    return ref;  // the same content is stored already
  }
  if (auto placed = place_file(*dir, target, bytes); !placed) {
    return rt::Error(fmt::format("ファイルを保存できません（{}）", placed.error().message));
  }
  return ref;
}

std::vector<std::string> collect_media_refs(const Json& value) {
  std::vector<std::string> out;
  collect(value, out);
  return out;
}

std::vector<std::string> media_refs_in_text(std::string_view text) {
  std::vector<std::string> out;
  for (MediaKind k : {MediaKind::Image, MediaKind::Sound}) {
    const auto& p = info(k).prefix;
    // Searches for the prefix anywhere in the text, since the text may not parse. Images come
    // first, then sounds, so the result is not in text order. A match too many merely keeps a file
    // that prune_media would have deleted.
    for (auto at = text.find(p); at != std::string_view::npos; at = text.find(p, at + 1)) {
      auto rest = text.substr(at + p.size());
      // The longest extension that fits ("jpeg" before "jpg").
      std::string best;
      for (auto ext : info(k).extensions) {
        // 17 is the 16 digits plus the dot, so a "png" name takes 20 characters. The size test
        // skips a name cut off at the end of the text.
        std::size_t len = 17 + ext.size();
        if (rest.size() >= len && media_kind(rest.substr(0, len), k) && len > best.size()) {
          best = std::string(rest.substr(0, len));
        }
      }
      if (!best.empty()) {
        out.push_back(std::string(p) + best);
      }
    }
  }
  return out;
}

// Takes its value by copy or move because import_one empties each member after decoding it. A
// refused member is logged and counted while the rest go on. The reply maps each sent name to its
// new reference.
rt::Result<Json> import_files(Json value) {
  if (!value.is_object()) {
    return rt::Error("files がありません");
  }
  Json stored = Json::object();
  std::uint64_t skipped = 0;
  for (auto& [name, content] : value.items()) {
    auto ref = import_one(name, content);
    if (ref) {
      stored[name] = *ref;
    } else {
      log_error(fmt::format("import: {}: {}", name, ref.error().message));
      ++skipped;
    }
  }
  return Json{{"files", std::move(stored)}, {"skipped", skipped}};
}

rt::Result<Json> export_profile(const Json& profile) {
  auto refs = collect_media_refs(profile);
  // unique drops neighbouring duplicates only, hence the sort. A picture used in several places is
  // then counted and sent once.
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  Json files = Json::object();
  std::uint64_t estimate = 0;
  for (const auto& ref : refs) {
    auto split = split_prefix(ref);
    // The optional needs no test here: collect lets through only strings that start with one of
    // the two prefixes.
    auto dir = media_dir(split->first);
    if (!dir) {
      continue;
    }
    auto path = *dir / std::string(split->second);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // Sized before reading, so a profile too large to send is refused
    // without holding its files.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Base64 turns each started group of 3 bytes into 4 characters. A 1000-byte file under a
    // 24-character reference adds 24 + 4 * 334 + 8 = 1368. The 50 MiB limit is therefore reached
    // at about 37.5 MiB of media.
    estimate += ref.size() + 4 * ((size + 2) / 3) + 8;
    if (estimate > EXPORT_LIMIT) {
      return rt::Error(std::string(EXPORT_TOO_LARGE));
    }
    auto bytes = rt::read_file(path, EXPORT_LIMIT);
    if (!bytes) {
      continue;
    }
    files[ref] = rt::base64_encode(*bytes);
  }
  return Json{{"files", std::move(files)}};
}

// `config` must be the complete configuration, because a managed file it does not name is deleted,
// including one just saved but not yet referred to. Files whose names fail media_kind are left
// alone.
void prune_media(const Json& config) {
  auto refs = collect_media_refs(config);
  // An unreadable configuration kept aside may still name files the user
  // wants back: they stay while that copy exists.
  if (auto broken = broken_config_text()) {
    auto more = media_refs_in_text(*broken);
    refs.insert(refs.end(), more.begin(), more.end());
  }
  const std::set<std::string> keep(refs.begin(), refs.end());
  for (MediaKind k : {MediaKind::Image, MediaKind::Sound}) {
    auto dir = media_dir(k);
    if (!dir) {
      continue;
    }
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    // A folder that does not exist yet ends up here too, and the other kind is still processed.
    if (ec) {
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        break;
      }
      const auto name = rt::utf8_lossy(it->path().filename().string());
      if (media_kind(name, k) && keep.count(std::string(info(k).prefix) + name) == 0) {
        std::error_code rm;
        fs::remove(it->path(), rm);
      }
    }
  }
}

void import_export_job(kit::Channel& out, Json req_id, Json body, bool is_export) {
  // A placeholder; both branches below assign the real result.
  rt::Result<Json> r = rt::Error("");
  if (is_export) {
    const Json* profile = rt::member(body, "profile");
    // A missing profile is exported as null, which holds no references and gives an empty "files"
    // object.
    r = export_profile(profile != nullptr ? *profile : Json(nullptr));
  } else {
    Json files = nullptr;
    if (body.is_object()) {
      if (auto it = body.find("files"); it != body.end()) {
        files = std::move(*it);
      }
    }
    // The files have been moved out, so the rest of the request is released before the
    // memory-heavy import starts. Without "files" the value stays null and import_files refuses
    // it.
    body = nullptr;
    r = import_files(std::move(files));
  }
  if (r) {
    out.write_api_response(req_id, 200, std::move(*r));
  } else {
    const auto& text = r.error().message;
    // The status is chosen by comparing the message, so export_profile has to return
    // EXPORT_TOO_LARGE unchanged for the reply to be 413.
    out.write_api_response(req_id, text == EXPORT_TOO_LARGE ? 413 : 400, Json{{"error", text}});
  }
}

}  // namespace ferntile::files
