// The files of extension pages under "/ext-ui/<key>/<id>/".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "ext/support/harness.h"

using namespace exttest;

namespace {

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

class UiFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pages = install_.add(install_.user(), "pages", "", Json{{"enabledByDefault", true}, {"ui", {{"dir", "ui"}}}});
    ui_ = pages / "ui";
    put(ui_ / "index.html", "<p>home</p>");
    put(ui_ / "img" / "index.html", "<p>img</p>");
    put(ui_ / "x.css" / "inner.txt", "a folder named like a style sheet");
    put(pages / "manifest-copy.json", "outside the page folder");
    auto off = install_.add(install_.user(), "off", "", Json{{"ui", {{"dir", "ui"}}}});
    put(off / "ui" / "index.html", "disabled");
    auto nowhere = install_.add(install_.user(), "nowhere", "",
                                Json{{"enabledByDefault", true}, {"exe", {{"linux", nullptr}}}, {"ui", {{"dir", "ui"}}}});
    put(nowhere / "ui" / "index.html", "cannot run here");
    install_.add(install_.user(), "noui", "", Json{{"enabledByDefault", true}});
    // Links out of the extension (its page folder, a folder and a file in
    // it) and a FIFO, which no read may wait on.
    fs::create_directory_symlink("/etc", ui_ / "etc");
    fs::create_symlink("/etc/passwd", ui_ / "passwd.txt");
    fs::create_symlink(ui_ / "index.html", ui_ / "home.html");
    ::mkfifo((ui_ / "pipe.js").c_str(), 0600);
    auto linked = install_.add(install_.user(), "linked", "", Json{{"enabledByDefault", true}, {"ui", {{"dir", "ui"}}}});
    fs::create_directory_symlink("/", linked / "ui");
    app_ = std::make_unique<App>(install_);
  }

  Reply get(const std::string& rest) const {
    return app_->http("GET", "/ext-ui/" + app_->key() + "/" + rest, {}, {}, /*with_key=*/false);
  }

  Install install_;
  fs::path ui_;
  std::unique_ptr<App> app_;
};

}  // namespace

TEST_F(UiFiles, FilesAreServedWithTheirTypeAndRevalidated) {
  auto index = get("pages/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>home</p>");
  EXPECT_EQ(index.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(index.headers["cache-control"], "no-cache");
  EXPECT_EQ(index.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(index.headers["referrer-policy"], "no-referrer");  // its address holds the key
  EXPECT_EQ(get("pages/index.html").body, index.body);
  EXPECT_EQ(get("pages/img/").body, "<p>img</p>");

  const std::pair<const char*, const char*> types[] = {
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"app.JS", "text/javascript; charset=utf-8"},
      {"a.htm", "text/html; charset=utf-8"},
      {"INDEX.HTML", "text/html; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.ico", "image/x-icon"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"README", "application/octet-stream"},
      {".env", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"},
  };
  for (const auto& [name, type] : types) {
    put(ui_ / "t" / name, name);
  }
  for (const auto& [name, type] : types) {
    SCOPED_TRACE(name);
    auto r = get(std::string("pages/t/") + name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, name);
    EXPECT_EQ(r.headers["content-type"], type);
  }
  // Read anew on every request.
  put(ui_ / "index.html", "<p>new</p>");
  EXPECT_EQ(get("pages/").body, "<p>new</p>");
}

TEST_F(UiFiles, EverythingElseIsNotFound) {
  const char* refused[] = {
      "pages/%2E%2E/manifest-copy.json",  // ".." that the router hands over as one path
      "pages/..%2Fmanifest-copy.json",
      "pages/x.css",                      // a folder
      "pages/missing.js",
      "off/",                             // disabled, though its files exist
      "nowhere/",                         // cannot run here
      "noui/",                            // no page folder
      "unknown/",
      "linked/etc/passwd",                // its page folder is a link to /
      "linked/",
      "pages/etc/passwd",                 // a folder in it is a link
      "pages/passwd.txt",                 // a file in it is a link
      "pages/home.html",                  // even to a file beside it
      "pages/pipe.js",                    // not a regular file
  };
  for (const char* rest : refused) {
    SCOPED_TRACE(rest);
    auto r = get(rest);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not found");
  }
  EXPECT_NE(get("pages/index.html%00.png").status, 200);
  EXPECT_NE(get("pages/%00").status, 200);
  EXPECT_EQ(get("pages").status, 404) << "without the final / no route matches";
  // The key in the path is the key: a wrong one is refused by the guard.
  EXPECT_EQ(app_->http("GET", "/ext-ui/0123456789abcdef0123456789abcdef/pages/", {}, {}, false).status, 403);
}
