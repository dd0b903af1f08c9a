// The real program's start-up check, its input loop and its configuration
// file, without a display.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quillpad/support/quillpad_process.h"
#include "rt/files.h"
#include "support/process.h"

namespace fs = std::filesystem;
using quillpadtest::Quillpad;
using quillpadtest::WAIT;
using rt::Json;

namespace {

// Each test gets an empty home folder, so no config.json exists unless the test makes one.
// Programs started within one test share that folder.
class QuillpadProgram : public ::testing::Test {
 protected:
  fs::path data_dir() const { return fs::path(home.root) / "Quillmar" / "extensions" / "quillpad"; }
  testsupport::TempHome home;
};

}  // namespace

TEST_F(QuillpadProgram, WithoutTheExtensionIdItOnlyExplains) {
  // Uses Proc directly because Quillpad would set QUILLMAR_EXT_ID. The name is also unset, in case
  // the test's own environment has it.
  testsupport::Proc p({quillpadtest::quillpad_path()}, home.env(), {"QUILLMAR_EXT_ID"}, true);
  EXPECT_EQ(p.wait_exit(WAIT), 0);
  EXPECT_EQ(p.err(), "Quillpad は Quillmar から起動されます（extensions/quillpad/ に置いてください）\n");
  EXPECT_EQ(p.out(), "");
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(QuillpadProgram, LinesThatAreNotMessagesAreSkipped) {
  Quillpad q(home.env());
  // The first two bytes are not valid UTF-8, so the whole line is skipped although a message
  // follows them.
  q.send_raw("\xff\xfe{\"type\":\"ext-api\"}\n");
  // Text that is not JSON, an empty line, JSON that is not an object and a type that is not a
  // string.
  q.send_raw("not json\n\n[1]\n{\"type\":7}\n");
  // The carriage return before the newline must not spoil the message.
  q.send_raw("{\"type\":\"ext-api\",\"reqId\":5,\"method\":\"GET\",\"path\":\"config\"}\r\n");
  EXPECT_TRUE(q.proc().wait_for_stdout("\"reqId\":5", WAIT)) << q.err();
  // The last line may come without a newline before the end of input.
  q.send_raw("{\"type\":\"ext-api\",\"reqId\":6,\"method\":\"GET\",\"path\":\"config\"}");
  q.proc().close_stdin();
  EXPECT_EQ(q.proc().wait_exit(WAIT), 0);
  // The whole output is compared, which shows that the skipped lines got no answer. The body is
  // null because no configuration exists yet.
  EXPECT_EQ(q.proc().out(),
            "{\"body\":null,\"reqId\":5,\"status\":200,\"type\":\"ext-api-response\"}\n"
            "{\"body\":null,\"reqId\":6,\"status\":200,\"type\":\"ext-api-response\"}\n");
  EXPECT_EQ(q.err(), "");
}

TEST_F(QuillpadProgram, TheHostsCopyIsHandedOverAndTheFileWinsAfterwards) {
  const Json carried = {{"profiles", Json::array({{{"name", "from settings.json"}}})}};
  {
    // The inner scope ends the first program before the second one starts on the same folder.
    Quillpad q(home.env(), carried);
    EXPECT_EQ(q.api("GET", "config")["body"], carried);
    EXPECT_EQ(q.err(), "quillpad: Quillmar の settings.json の設定を " + (data_dir() / "config.json").string() +
                           " に引き継ぎました\n");
  }
  // config.json exists by now, so the different copy carried here must be ignored.
  Quillpad q(home.env(), {{"profiles", Json::array({"other"})}});
  EXPECT_EQ(q.api("GET", "config")["body"], carried);
  const Json saved = {{"profiles", Json::array({{{"name", "saved"}}})}};
  EXPECT_EQ(q.api("PUT", "config", saved)["status"], 200);
  EXPECT_EQ(q.take_lines(), std::vector<Json>{});  // the config payload came before the answer
  EXPECT_EQ(rt::read_file(data_dir() / "config.json").value_or(""),
            "{\n  \"profiles\": [\n    {\n      \"name\": \"saved\"\n    }\n  ]\n}");
  // api() has already taken and dropped this line, so the whole of stdout is searched for it.
  EXPECT_NE(q.proc().out().find(R"({"payload":{"config":{"profiles":[{"name":"saved"}]},"kind":"config"},)"
                                R"("to":"mobiles","type":"ext-send"})"),
            std::string::npos)
      << q.proc().out();
}

TEST_F(QuillpadProgram, AnInvalidFileIsReportedAndLeftAlone) {
  fs::create_directories(data_dir());
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the program starts.
  std::ofstream(data_dir() / "config.json") << "{oops";
  Quillpad q(home.env(), {{"profiles", Json::array({1})}});
  // The carried copy does not stand in for a file that cannot be read.
  EXPECT_EQ(q.api("GET", "config")["body"], nullptr);
  EXPECT_TRUE(q.err().starts_with("quillpad: 設定を読めません（" + (data_dir() / "config.json").string() + "）: "))
      << q.err();
  EXPECT_EQ(std::count(q.err().begin(), q.err().end(), '\n'), 1);
  EXPECT_EQ(rt::read_file(data_dir() / "config.json").value_or(""), "{oops");
}

TEST_F(QuillpadProgram, WithoutAFolderSavingFails) {
  // Without both variables there is no folder for the configuration, and the carried copy is not
  // served either.
  Quillpad q({}, {{"profiles", Json::array({1})}}, {"HOME", "XDG_CONFIG_HOME"});
  EXPECT_EQ(q.api("GET", "config")["body"], nullptr);
  const Json answer = q.api("PUT", "config", {{"profiles", Json::array({1})}});
  EXPECT_EQ(answer["status"], 400);
  EXPECT_EQ(answer["body"], (Json{{"error", "設定の置き場所が分かりません"}}));
}

TEST_F(QuillpadProgram, ALinkAtTheTemporaryNameIsNotFollowed) {
  fs::create_directories(data_dir());
  const fs::path victim = fs::path(home.root) / "victim.txt";
  std::ofstream(victim) << "untouched";
  // The link sits at the name used for the new text while saving. Writing through it would
  // overwrite victim.txt, so the test checks that file as well as the saved one.
  fs::create_symlink(victim, data_dir() / "config.json.tmp");
  Quillpad q(home.env());
  EXPECT_EQ(q.api("PUT", "config", {{"profiles", Json::array({1})}})["status"], 200);
  EXPECT_EQ(rt::read_file(victim).value_or(""), "untouched");
  EXPECT_EQ(rt::read_file(data_dir() / "config.json").value_or(""), "{\n  \"profiles\": [\n    1\n  ]\n}");
}
