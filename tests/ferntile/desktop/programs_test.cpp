// Programs the actions start: what "open" opens through the desktop's
// handler (outside our group), the user's command line (inside it), the
// screen lock and the suspend (stand-ins on PATH record their arguments).

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pulse.h"  // alive()
#include "panel.h"

using namespace fttest;

namespace {

void write_script(const std::filesystem::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

std::optional<pid_t> wait_pid_file(const std::filesystem::path& p) {
  std::string text;
  if (!Desktop::eventually([&] {
        text = read_file(p);
        return !text.empty() && text.back() == '\n';
      })) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stoi(text));
}

}  // namespace

TEST(Programs, OpenHandsTheTargetUnchangedToTheHandlerWhichOutlivesTheStop) {
  desktop();
  const std::string target = "http://example.invalid/a b?q=$(touch /tmp/ft-open-ran)&r='1'\";`id`|x";
  Json cells = {{"open", cell(Json{{"kind", "open"}, {"target", "  " + target + " "}})},
                {"blank", cell(Json{{"kind", "open"}, {"target", " \t "}})}};
  std::optional<pid_t> handler;
  {
    Panel p(cells);
    const auto home = p.ft.home();
    // The desktop's handler of http addresses: records what it was given and
    // stays running.
    write_script(home / "bin" / "fthandler", "printf '%s\\n' \"$@\" > \"$HOME/opened\"\necho \"${QUILLMAR_EXT_ID-none}\" > \"$HOME/ext_id\"\n"
                 "echo $$ > \"$HOME/pid\"\nexec sleep 30\n");
    write_file(home / ".local/share/applications/fthandler.desktop",
               "[Desktop Entry]\nType=Application\nName=handler\nExec=" + (home / "bin" / "fthandler").string() +
                   " %u\nMimeType=x-scheme-handler/http;\n");
    write_file(home / ".config/mimeapps.list", "[Default Applications]\nx-scheme-handler/http=fthandler.desktop\n");

    EXPECT_EQ(p.toast_of("blank"), "開く先が空です");
    EXPECT_EQ(p.toast_of("open"), "");
    handler = wait_pid_file(home / "pid");
    ASSERT_TRUE(handler);
    EXPECT_EQ(read_file(home / "opened"), target + "\n");
    // The host's stop ends what the panel left in sessions of its own, but
    // not what it handed to the desktop: that carries no extension id.
    EXPECT_EQ(read_file(home / "ext_id"), "none\n");
    EXPECT_FALSE(std::filesystem::exists("/tmp/ft-open-ran"));
  }
  // The panel's group was killed as the host does; what it opened runs on.
  EXPECT_TRUE(alive(*handler));
  ::kill(*handler, SIGKILL);
}

TEST(Programs, CommandsRunInTheirFolderWithOutputOffTheChannelAndEndWithUs) {
  TempDir dir("ft-cmd");
  Json cells = {
      {"json", cell(Json{{"kind", "command"}, {"program", " echo "}, {"args", R"( '{"type":"ext-send","to":"mobiles","payload":{}}' )"}})},
      {"here", cell(Json{{"kind", "command"}, {"program", "pwd > here; cat; echo read-all > done"}, {"dir", dir.path.string()}})},
      {"stay", cell(Json{{"kind", "command"}, {"program", "echo $$ > stay.pid; exec sleep 30"}, {"dir", dir.path.string()}})},
      {"none", cell(Json{{"kind", "command"}, {"program", "  "}, {"args", "x"}})},
      {"nodir", cell(Json{{"kind", "command"}, {"program", "true"}, {"dir", "/nonexistent/ft"}})},
  };
  std::optional<pid_t> stay;
  {
    Panel p(cells);
    EXPECT_EQ(p.toast_of("json"), "");
    EXPECT_TRUE(p.ft.wait_for_stderr(R"({"type":"ext-send","to":"mobiles","payload":{}})"));
    EXPECT_EQ(p.toast_of("here"), "");
    // Its input is empty: cat ends at once.
    EXPECT_TRUE(Desktop::eventually([&] { return read_file(dir.path / "done") == "read-all\n"; }));
    EXPECT_EQ(read_file(dir.path / "here"), dir.path.string() + "\n");
    EXPECT_EQ(p.toast_of("none"), "実行するプログラムが空です");
    EXPECT_TRUE(p.toast_of("nodir").starts_with("実行できませんでした: No such file or directory"));
    EXPECT_EQ(p.toast_of("stay"), "");
    stay = wait_pid_file(dir.path / "stay.pid");
    ASSERT_TRUE(stay);
    EXPECT_TRUE(alive(*stay));
    // The line the command printed never reached the channel.
    for (const auto& l : p.ft.lines()) {
      EXPECT_NE(l.value("payload", Json()), Json::object()) << l.dump();
    }
  }
  // In our group: the host's kill at the stop ends it.
  EXPECT_TRUE(Desktop::eventually([&] { return !alive(*stay); }));
}

TEST(Programs, LockAndSleepStartTheDesktopsPrograms) {
  TempDir bin("ft-bin");
  write_script(bin.path / "xdg-screensaver", "echo \"$@\" >> \"$(dirname \"$0\")/calls\"\nexit 3\n");
  write_script(bin.path / "systemctl", "echo \"$@\" >> \"$(dirname \"$0\")/calls\"\nexit 1\n");
  Options o;
  o.env["PATH"] = bin.path.string() + ":" + std::getenv("PATH");
  Json cells = {{"lock", cell(Json{{"kind", "system"}, {"system", "lock"}})},
                {"sleep", Json{{"action", Json{{"kind", "none"}}}, {"hold", Json{{"kind", "system"}, {"system", "sleep"}}}}},
                {"tap", cell(Json{{"kind", "system"}, {"system", "sleep"}})},
                {"odd", cell(Json{{"kind", "system"}, {"system", "reboot"}})}};
  Panel p(cells, o);
  // xdg-screensaver tells only by its end that nothing here could lock: the
  // phone hears of it too.
  const std::size_t before = p.ft.lines().size();
  p.press("lock");
  EXPECT_TRUE(p.ft.wait_for_stderr("ferntile: system: 画面をロックできませんでした（終了コード 3）\n"));
  EXPECT_EQ(p.ft.payload("toast", 5s, before)["payload"].value("text", ""), "画面をロックできませんでした（終了コード 3）");
  EXPECT_EQ(p.toast_of("tap"), "スリープは長押しの動作にしてください");
  EXPECT_EQ(p.toast_of("sleep", true), "");
  EXPECT_TRUE(p.ft.wait_for_stderr("ferntile: スリープできませんでした（終了コード 1）\n"));
  EXPECT_EQ(read_file(bin.path / "calls"), "lock\nsuspend\n");
  EXPECT_EQ(p.toast_of("odd"), "知らない操作です: reboot");
}
