// Build step of the web assets: checks the translation tables, puts each page's
// script parts and the tables into it, embeds the keep-awake clips, draws the
// icons and emits one C++ file holding every asset, plus the finished pages and
// icons for the browser tests.
//
//   pages_gen --src public --out build/public
//   pages_gen --check en.json ko.json      (the table checks alone)
//   pages_gen --ext-texts texts.js public en.json ko.json out.js
//                                          (an extension's tables, checked, and the pages'
//                                          translation script, into its pages' texts.js)

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "public/tools/i18n_check.h"
#include "public/tools/icons.h"
#include "rt/base64.h"

namespace fs = std::filesystem;
using namespace pages_tool;

namespace {

constexpr const char* FONTS[] = {"plex-sans-400.woff2", "plex-sans-500.woff2", "plex-mono-400.woff2",
                                 "plex-mono-500.woff2"};
constexpr int ICON_SIZES[] = {180, 192, 512};

struct Failed {
  std::string why;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    throw Failed{"cannot read " + p.string()};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  // Written beside and renamed, so an interrupted build never leaves half a file
  // that ninja would take for up to date.
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
      throw Failed{"cannot write " + tmp.string()};
    }
  }
  fs::rename(tmp, p);
}

Table load_table(const fs::path& p, std::vector<std::string>& errors) {
  TableRead r = read_table(read_file(p));
  for (const auto& e : r.errors) {
    errors.push_back(p.filename().string() + ": " + e);
  }
  return r.table;
}

// Both tables, checked; any problem stops the build with every problem listed.
std::pair<Table, Table> load_tables(const fs::path& en_path, const fs::path& ko_path) {
  std::vector<std::string> errors;
  Table en = load_table(en_path, errors);
  Table ko = load_table(ko_path, errors);
  if (errors.empty()) {
    errors = check_tables(en, ko);
  }
  if (!errors.empty()) {
    std::string why = "the translation tables are not usable:";
    for (const auto& e : errors) {
      why += "\n  " + e;
    }
    throw Failed{why};
  }
  return {en, ko};
}

// Replaces the one occurrence of `marker`; a page without it, or with two, is a mistake.
void fill_marker(std::string& page, const std::string& page_name, const std::string& marker,
                 const std::string& value) {
  auto at = page.find(marker);
  if (at == std::string::npos || page.find(marker, at + 1) != std::string::npos) {
    throw Failed{page_name + " must hold " + marker + " exactly once"};
  }
  page.replace(at, marker.size(), value);
}

bool script_name_ok(const std::string& name) {
  if (name.size() < 4 || name.compare(name.size() - 3, 3, ".js") != 0 || name.front() == '/' ||
      name.find("//") != std::string::npos) {
    return false;
  }
  for (char c : name.substr(0, name.size() - 3)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '/')) {
      return false;
    }
  }
  return true;
}

// Each line "@@SCRIPT <name>@@" becomes the file public/<name>, so a page's
// script is written as parts named after what they do and served as one. Every
// part in the page's own folder (public/mobile/ for mobile.html) must be named
// once: a part left out would be dead code that looks alive.
std::string inline_scripts(const std::string& page, const std::string& page_name, const fs::path& src) {
  const std::string open = "@@SCRIPT ";
  std::string out;
  std::set<std::string> named;
  std::size_t at = 0;
  while (at < page.size()) {
    std::size_t end = page.find('\n', at);
    end = end == std::string::npos ? page.size() : end + 1;
    std::string line = page.substr(at, end - at);
    at = end;
    std::string bare = line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
    if (bare.find("@@SCRIPT") == std::string::npos) {
      out += line;
      continue;
    }
    const bool whole = bare.rfind(open, 0) == 0 && bare.size() > open.size() + 2 &&
                       bare.compare(bare.size() - 2, 2, "@@") == 0;
    const std::string name = whole ? bare.substr(open.size(), bare.size() - open.size() - 2) : "";
    if (!whole || !script_name_ok(name)) {
      throw Failed{page_name + ": a script line must be \"@@SCRIPT <part>.js@@\" alone, not: " + bare};
    }
    if (!named.insert(name).second) {
      throw Failed{page_name + " names " + name + " twice"};
    }
    std::string part = read_file(src / name);
    if (!part.empty() && part.back() != '\n') {
      part += '\n';
    }
    out += part;
  }
  const fs::path own = src / fs::path(page_name).stem();
  if (fs::is_directory(own)) {
    for (const auto& entry : fs::directory_iterator(own)) {
      const std::string name = own.filename().string() + "/" + entry.path().filename().string();
      if (entry.path().extension() == ".js" && !named.count(name)) {
        throw Failed{page_name + " does not name its part " + name};
      }
    }
  }
  return out;
}

// A string literal of any bytes: octal escapes have at most three digits, so
// the next byte can never be read as part of one.
void emit_literal(std::ostream& out, const std::string& bytes) {
  out << "\n  \"";
  int col = 0;
  for (unsigned char c : bytes) {
    if (col >= 100) {
      out << "\"\n  \"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      col += 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      col += 4;
    }
  }
  out << "\"";
}

void emit_view(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "const std::string_view " << name << "{";
  emit_literal(out, bytes);
  out << ",\n  " << bytes.size() << "};\n\n";
}

int generate(const fs::path& src, const fs::path& out_dir) {
  auto [en, ko] = load_tables(src / "i18n" / "en.json", src / "i18n" / "ko.json");
  const std::string i18n = i18n_json(en, ko);

  std::string desktop = inline_scripts(read_file(src / "desktop.html"), "desktop.html", src);
  std::string mobile = inline_scripts(read_file(src / "mobile.html"), "mobile.html", src);
  fill_marker(desktop, "desktop.html", "@@I18N@@", i18n);
  fill_marker(mobile, "mobile.html", "@@I18N@@", i18n);
  fill_marker(mobile, "mobile.html", "@@KEEP_AWAKE_MP4@@",
              "data:video/mp4;base64," + rt::base64_encode(read_file(src / "media" / "keep-awake.mp4")));
  fill_marker(mobile, "mobile.html", "@@KEEP_AWAKE_WEBM@@",
              "data:video/webm;base64," + rt::base64_encode(read_file(src / "media" / "keep-awake.webm")));

  fs::create_directories(out_dir);
  write_file(out_dir / "desktop.html", desktop);
  write_file(out_dir / "mobile.html", mobile);

  std::ostringstream cpp;
  cpp << "// Generated by public/tools/pages_gen from public/: do not edit.\n"
      << "#include \"public/pages_data.h\"\n\nnamespace pages::data {\n\n";
  emit_view(cpp, "desktop_html", desktop);
  emit_view(cpp, "mobile_html", mobile);
  for (std::size_t i = 0; i < std::size(FONTS); ++i) {
    emit_view(cpp, "font_" + std::to_string(i), read_file(src / "fonts" / FONTS[i]));
  }
  for (int size : ICON_SIZES) {
    std::string png = icon_png(size);
    write_file(out_dir / (std::to_string(size) + ".png"), png);
    emit_view(cpp, "icon_" + std::to_string(size), png);
  }
  cpp << "const Asset fonts[" << std::size(FONTS) << "] = {\n";
  for (std::size_t i = 0; i < std::size(FONTS); ++i) {
    cpp << "  {\"" << FONTS[i] << "\", font_" << i << "},\n";
  }
  cpp << "};\n\nconst Asset icons[" << std::size(ICON_SIZES) << "] = {\n";
  for (int size : ICON_SIZES) {
    cpp << "  {\"" << size << ".png\", icon_" << size << "},\n";
  }
  cpp << "};\n\n}  // namespace pages::data\n";
  write_file(out_dir / "pages_data.cpp", cpp.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "--check") {
      load_tables(args[1], args[2]);
      return 0;
    }
    if (args.size() == 6 && args[0] == "--ext-texts") {
      auto [en, ko] = load_tables(args[3], args[4]);
      std::string script = inline_scripts(read_file(args[1]), fs::path(args[1]).filename().string(), args[2]);
      fill_marker(script, args[1], "@@I18N@@", i18n_json(en, ko));
      write_file(args[5], script);
      return 0;
    }
    if (args.size() == 4 && args[0] == "--src" && args[2] == "--out") {
      return generate(args[1], args[3]);
    }
    std::cerr << "usage: pages_gen --src DIR --out DIR | --check EN.json KO.json | --ext-texts JS PUBLIC EN.json KO.json OUT\n";
    return 2;
  } catch (const Failed& f) {
    std::cerr << "pages_gen: " << f.why << "\n";
  } catch (const std::exception& e) {
    std::cerr << "pages_gen: " << e.what() << "\n";
  }
  return 1;
}
