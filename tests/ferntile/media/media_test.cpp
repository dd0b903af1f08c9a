// Pictures and sounds: import, export and pruning through the real program.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "ferntile_proc.h"
#include "files/media.h"
#include "rt/base64.h"

using namespace fttest;
namespace fs = std::filesystem;

namespace {

// Every test starts its own Ferntile, sends requests through call and compares the answers with
// values worked out here, using content_name for the names. The folders are read as well, since an
// answer alone does not show what reached the disk. A picture has the reference img/name but lies
// in ui/img, while a sound's reference and folder are both sounds. Content comes from a generator
// with a fixed seed, so runs repeat exactly, and files that must differ get different seeds.
std::string bytes_of(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The prefix must bring its own slash and the extension comes without a dot, as in "img/" and
// "png"; nothing is put between prefix and name.
std::string ref_of(const std::string& bytes, const std::string& prefix, const std::string& ext) {
  return prefix + ferntile::files::content_name(bytes, ext);
}

// Returns the whole answer. A refused member does not change the status: the import still answers
// 200 and counts it in body.skipped, so callers have to check the body too.
Json import(Ferntile& ft, const Json& files) {
  return ft.call("POST", "profile/import-files", Json{{"files", files}}, 20s);
}

// A missing folder gives an empty list, just like an empty one. The sort is needed because
// directory_iterator has no fixed order and callers compare with a fixed list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (fs::exists(dir)) {
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Media, SameContentIsStoredOnceWhateverItsNames) {
  Ferntile ft;
  const std::string png = bytes_of(3000, 1);
  const std::string b64 = rt::base64_encode(png);
  auto r = import(ft, {{"img/a.png", b64}, {"img/b.PNG", b64}, {"img/c.JPEG", b64}});
  ASSERT_EQ(r["status"], 200);
  const auto ref = ref_of(png, "img/", "png");
  // The extension is normalised before the name is made: PNG becomes png and JPEG becomes jpg.
  // Three members with equal bytes therefore give two references and two files, one for each
  // resulting extension.
  EXPECT_EQ(r["body"], Json({{"files", {{"img/a.png", ref}, {"img/b.PNG", ref}, {"img/c.JPEG", ref_of(png, "img/", "jpg")}}},
                              {"skipped", 0}}));
  EXPECT_EQ(names_in(ft.folder() / "ui" / "img"),
            (std::vector<std::string>{ferntile::files::content_name(png, "jpg"), ferntile::files::content_name(png, "png")}));
  EXPECT_EQ(read_file(ft.folder() / "ui" / "img" / ferntile::files::content_name(png, "png")), png);
}

TEST(Media, BadMembersAreSkippedOneByOneWithTheirReason) {
  Ferntile ft;
  // Acceptable content for the cases that test a name or a type, so the content cannot be what
  // gets them refused.
  const std::string ok = rt::base64_encode("RIFF....WAVE");
  // The content is Json and not a string because one case sends a number where base64 text
  // belongs.
  struct Case {
    std::string name;
    Json content;
    std::string reason;
  } cases[] = {
      {"img/", ok, "名前が正しくありません"},
      {"img/../x.png", ok, "名前が正しくありません"},
      {"img/a/b.png", ok, "名前が正しくありません"},
      {"img/c:d.png", ok, "名前が正しくありません"},
      {"img/c\\d.png", ok, "名前が正しくありません"},
      {"img/t\x7f.png", ok, "名前が正しくありません"},
      {"pics/a.png", ok, "img/ か sounds/ の名前ではありません"},
      {"sounds/a.png", ok, "MP3・WAV・M4A の音を選んでください"},
      {"img/a.svg", ok, "PNG・JPEG・GIF・WebP・BMP の画像を選んでください"},
      {"img/noext", ok, "PNG・JPEG・GIF・WebP・BMP の画像を選んでください"},
      {"img/n.png", 5, "base64 ではありません"},
      {"img/m.png", "Zm9v\nYmFy", "base64 が壊れています"},
      {"img/e.png", "", "ファイルが大きすぎます（5 MB まで）"},
  };
  Json files = Json::object();
  for (const auto& c : cases) files[c.name] = c.content;
  // One good sound travels with the bad members; its entry in the answer shows that a refusal does
  // not stop the rest of the import.
  files["sounds/fine.wav"] = ok;
  auto r = import(ft, files);
  ASSERT_EQ(r["status"], 200);
  EXPECT_EQ(r["body"]["skipped"], std::size(cases));
  EXPECT_EQ(r["body"]["files"], Json({{"sounds/fine.wav", ref_of("RIFF....WAVE", "sounds/", "wav")}}));
  for (const auto& c : cases) {
    EXPECT_TRUE(ft.wait_for_stderr("ferntile: import: " + c.name + ": " + c.reason + "\n", 1s)) << c.name;
  }
  EXPECT_TRUE(names_in(ft.folder() / "ui" / "img").empty());
}

TEST(Media, FiveMebibytesIsTheLimitOfAPicture) {
  Ferntile ft;
  // The limit is 5 * 1024 * 1024 = 5242880 decoded bytes. Padded base64 turns both this and one
  // byte more into 6990508 characters, so the encoded length cannot tell the two apart.
  const std::string exact = bytes_of(5242880, 2);
  const std::string over = bytes_of(5242881, 3);
  auto r = import(ft, {{"img/exact.png", rt::base64_encode(exact)}, {"img/over.png", rt::base64_encode(over)}});
  EXPECT_EQ(r["body"], Json({{"files", {{"img/exact.png", ref_of(exact, "img/", "png")}}}, {"skipped", 1}}));
  EXPECT_TRUE(ft.wait_for_stderr("ferntile: import: img/over.png: ファイルが大きすぎます（5 MB まで）\n"));
  EXPECT_EQ(fs::file_size(ft.folder() / "ui" / "img" / ferntile::files::content_name(exact, "png")), 5242880u);
}

// Under an open umask a stored file is still the user's alone, and a media
// folder the panel has to make is too.
TEST(Media, StoredFilesArePrivateUnderAnOpenUmask) {
  // The shell takes the argument after the script as $0. The umask survives exec, so the program
  // starts with nothing masked and the modes checked below are those it asks for itself.
  Ferntile ft({.command = {"/bin/sh", "-c", "umask 000 && exec \"$0\"", "{exe}"}});
  // The import has to create this folder again, which is what makes its mode worth checking at the
  // end.
  fs::remove(ft.folder() / "sounds");
  const std::string img = bytes_of(100, 8), snd = bytes_of(200, 9);
  auto r = import(ft, {{"img/i.png", rt::base64_encode(img)}, {"sounds/s.wav", rt::base64_encode(snd)}});
  ASSERT_EQ(r["status"], 200) << r.dump();
  struct stat st {};
  ASSERT_EQ(::stat((ft.folder() / "ui" / "img" / ferntile::files::content_name(img, "png")).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, but keeps setuid, setgid and
  // sticky, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((ft.folder() / "sounds" / ferntile::files::content_name(snd, "wav")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((ft.folder() / "sounds").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(Media, ImportWithoutAFilesObjectIsRefused) {
  Ferntile ft;
  // No files member, an array in its place and a null body all get the same refusal: files has to
  // be an object.
  for (const Json& body : {Json::object(), Json{{"files", Json::array()}}, Json(nullptr)}) {
    auto r = ft.call("POST", "profile/import-files", body);
    EXPECT_EQ(r["status"], 400);
    EXPECT_EQ(r["body"], Json({{"error", "files がありません"}}));
  }
}

TEST(Media, ExportCarriesTheProfilesFilesOnce) {
  Ferntile ft;
  const std::string img = bytes_of(1000, 4), snd = bytes_of(2000, 5);
  auto stored = import(ft, {{"img/i.gif", rt::base64_encode(img)}, {"sounds/s.mp3", rt::base64_encode(snd)}});
  const auto ri = ref_of(img, "img/", "gif"), rs = ref_of(snd, "sounds/", "mp3");
  // Cell b repeats the picture of cell a, and c names a picture that was not stored. The answer is
  // keyed by reference, so the picture appears once, and the missing one is left out without
  // failing the export.
  Json profile = {{"id", "p"},
                  {"pages", {{{"cells", {{"a", {{"image", ri}, {"action", {{"kind", "sound"}, {"sound", rs}}}}},
                                         {"b", {{"image", ri}}},
                                         {"c", {{"image", "img/00000000000000ff.png"}}}}}}}}};
  auto r = ft.call("POST", "profile/export", Json{{"profile", profile}});
  ASSERT_EQ(r["status"], 200);
  EXPECT_EQ(r["body"], Json({{"files", {{ri, rt::base64_encode(img)}, {rs, rt::base64_encode(snd)}}}}));
  EXPECT_EQ(ft.call("POST", "profile/export", Json{{"profile", {{"id", "empty"}}}})["body"], Json({{"files", Json::object()}}));
}

TEST(Media, ExportOverFiftyMebibytesIsRefusedWhole) {
  Ferntile ft;
  Json cells = Json::object();
  // Three files of 20 MiB make 60 MiB, over the limit even before base64 adds a third. The names
  // have the 16 digits of a stored file: i = 1 gives 0000000000000001.wav.
  for (int i = 0; i < 3; ++i) {
    // Sparse files: the estimate is made from their sizes before anything is read.
    auto name = fmt::format("00000000000000{:02x}.wav", i);
    auto path = ft.folder() / "sounds" / name;
    fs::create_directories(path.parent_path());
    // resize_file needs an existing file, so one byte is written first and then extended.
    write_file(path, "x");
    fs::resize_file(path, 20 * 1024 * 1024);
    cells[std::to_string(i)] = {{"action", {{"kind", "sound"}, {"sound", "sounds/" + name}}}};
  }
  auto r = ft.call("POST", "profile/export", Json{{"profile", config_with(cells)["profiles"][0]}});
  EXPECT_EQ(r["status"], 413);
  EXPECT_EQ(r["body"], Json({{"error", "画像・効果音が大きすぎて書き出せません"}}));
}

TEST(Media, SavingAConfigurationDeletesTheFilesItNoLongerNames) {
  Ferntile ft;
  ft.register_with();
  const std::string a = bytes_of(100, 6), b = bytes_of(100, 7), s = bytes_of(100, 8);
  import(ft, {{"img/a.png", rt::base64_encode(a)}, {"img/b.png", rt::base64_encode(b)},
              {"sounds/s.wav", rt::base64_encode(s)}});
  // Pruning must leave files the import did not name: this one has a picture's extension but not a
  // stored name, and the next has 16 hex digits but no sound's extension.
  write_file(ft.folder() / "ui" / "img" / "photo.png", "mine");
  write_file(ft.folder() / "sounds" / "0123456789abcdef.txt", "mine too");
  const auto ra = ref_of(a, "img/", "png");
  // The new configuration names only the first picture, so the second picture and the sound lose
  // their last reference.
  EXPECT_EQ(ft.call("PUT", "config", config_with({{"x", {{"image", ra}}}}))["status"], 200);
  EXPECT_EQ(names_in(ft.folder() / "ui" / "img"), (std::vector<std::string>{ra.substr(4), "photo.png"}));
  EXPECT_EQ(names_in(ft.folder() / "sounds"), (std::vector<std::string>{"0123456789abcdef.txt"}));
}

TEST(Media, AnUnreadableConfigurationKeptAsideStillKeepsItsFiles) {
  Ferntile ft;
  const std::string a = bytes_of(100, 9);
  import(ft, {{"img/a.jpeg", rt::base64_encode(a)}});
  const auto ra = ref_of(a, "img/", "jpg");
  // This does not parse as JSON, but the reference stands in it as plain text. The configuration
  // saved below names no files, so this text is all that can keep the picture.
  write_file(ft.data_dir() / "config.json", "{\"image\": \"" + ra + "\", oops");
  ft.register_with();
  EXPECT_EQ(ft.call("PUT", "config", config_with(Json::object()))["status"], 200);
  // The first three characters are img, which insert turns into ui/img; the part from index 4 is
  // the file name after the slash.
  EXPECT_TRUE(fs::exists(ft.folder() / ra.substr(0, 3).insert(0, "ui/") / ra.substr(4)));
}

TEST(Media, FullDiskFailsTheImportWithoutAFileAndTheSameImportSucceedsOnceThereIsRoom) {
  // The picture folder on a 1 MiB tmpfs of the program's own mount namespace.
  Ferntile ft({.command = {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                           "mount -t tmpfs -o size=1m ferntile-img \"$(dirname \"$0\")/ui/img\" && exec \"$0\"", "{exe}"}});
  // 1.5 MiB is too much for the 1 MiB file system but well under the 5 MiB limit, so only the full
  // disk can refuse it.
  const std::string big = bytes_of(1536 * 1024, 10);
  const std::string name = ferntile::files::content_name(big, "png");
  // The mount is visible only inside the program's namespace, so the folder is reached through
  // that process's root. relative_path drops the leading slash; joining an absolute path would
  // discard everything before it.
  const fs::path img = fs::path("/proc") / std::to_string(ft.pid()) / "root" / (ft.folder() / "ui" / "img").relative_path();

  auto r = import(ft, {{"img/big.png", rt::base64_encode(big)}});
  ASSERT_EQ(r["status"], 200) << ft.err();
  EXPECT_EQ(r["body"]["skipped"], 1);
  EXPECT_TRUE(ft.wait_for_stderr("ferntile: import: img/big.png: ファイルを保存できません（No space left on device"));
  EXPECT_TRUE(names_in(img).empty());  // neither the name nor a temporary

  // Entering the same namespace enlarges the mounted file system while the program keeps running,
  // so the second import meets whatever state the failed one left behind.
  ASSERT_EQ(std::system(("nsenter -t " + std::to_string(ft.pid()) + " -m mount -o remount,size=4m " +
                         (ft.folder() / "ui" / "img").string()).c_str()),
            0);
  r = import(ft, {{"img/big.png", rt::base64_encode(big)}});
  EXPECT_EQ(r["body"], Json({{"files", {{"img/big.png", "img/" + name}}}, {"skipped", 0}}));
  EXPECT_EQ(names_in(img), (std::vector<std::string>{name}));
  EXPECT_EQ(read_file(img / name), big);
}
