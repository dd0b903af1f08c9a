/*
 * Runs the quillpad binary as a child process and exchanges JSON lines with it. The send helpers
 * all end in send_raw, and take_lines parses what stdout has gained since read_, so a line is
 * handed out once. api and barrier draw their request numbers from one counter and wait for the
 * reply that carries the number. Both consume the lines that came before that reply: api drops
 * them, barrier returns them.
 */
#include "quillpad/support/quillpad_process.h"

#include <signal.h>

#include <stdexcept>

namespace quillpadtest {

std::string quillpad_path() { return std::string(QM_BINARY_DIR) + "/bin/extensions/quillpad/quillpad"; }

Quillpad::Quillpad(const testsupport::Env& env, rt::Json carried, const std::vector<std::string>& unset) {
  ::signal(SIGPIPE, SIG_IGN);  // a test may write after the program ended
  testsupport::Env e = env;
  e["QUILLMAR_EXT_ID"] = "quillpad";
  proc_ = std::make_unique<testsupport::Proc>(std::vector<std::string>{quillpad_path()}, e, unset, true);
  // Only a discarded value leaves the registration out; the default null is sent as a null config.
  if (!carried.is_discarded()) {
    send({{"type", "ext-registered"}, {"config", carried}});
  }
}

void Quillpad::send(const rt::Json& line) { send_raw(rt::dump(line) + "\n"); }

void Quillpad::send_raw(const std::string& bytes) { proc_->write_stdin(bytes); }

void Quillpad::phone(const std::string& id, rt::Json msg) {
  msg["type"] = "ext";
  msg["ext"] = "quillpad";
  send({{"type", "ext-message"}, {"from", "mobile"}, {"mobileId", id}, {"msg", msg}});
}

void Quillpad::button(const std::string& phone_id, const std::string& key, const std::string& phase,
                      const std::string& mode, const std::string& keys) {
  phone(phone_id, {{"kind", "button"}, {"key", key}, {"phase", phase}, {"mode", mode},
                   {"action", {{"kind", "key"}, {"keys", keys}}}});
}

std::vector<rt::Json> Quillpad::take_lines() {
  std::vector<rt::Json> out;
  const std::string& all = proc_->out();
  // An unfinished last line stays for the next call: with "ab\ncd" this gives "ab" and leaves
  // read_ at 3.
  for (std::size_t nl; (nl = all.find('\n', read_)) != std::string::npos; read_ = nl + 1) {
    out.push_back(rt::Json::parse(all.substr(read_, nl - read_)));
  }
  return out;
}

rt::Json Quillpad::api(const std::string& method, const std::string& path, const rt::Json& body) {
  const int id = ++next_req_;
  send({{"type", "ext-api"}, {"reqId", id}, {"method", method}, {"path", path}, {"body", body}});
  // The comma ends the number, so that 1001 does not match inside 10010. It relies on another
  // field following reqId in the answer.
  const std::string marker = "\"reqId\":" + std::to_string(id) + ",";
  if (!proc_->wait_for_stdout(marker, WAIT)) {
    throw std::runtime_error("quillpad did not answer; stderr: " + proc_->err());
  }
  for (auto& line : take_lines()) {
    if (line.value("type", "") == "ext-api-response" && line["reqId"] == id) {
      return line;
    }
  }
  throw std::runtime_error("no answer line");
}

std::vector<rt::Json> Quillpad::barrier() {
  const int id = ++next_req_;
  send({{"type", "ext-api"}, {"reqId", id}, {"method", "GET"}, {"path", "barrier"}});
  const std::string marker = "\"reqId\":" + std::to_string(id) + ",";
  if (!proc_->wait_for_stdout(marker, WAIT)) {
    throw std::runtime_error("quillpad did not answer; stderr: " + proc_->err());
  }
  std::vector<rt::Json> out;
  for (auto& line : take_lines()) {
    if (!(line.value("type", "") == "ext-api-response" && line["reqId"] == id)) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace quillpadtest
