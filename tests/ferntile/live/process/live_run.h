#pragma once
// The real ferntile with the four services faked on loopback, real curl, and
// a stub xdg-open first on PATH that records how it was started.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_service.h"
#include "ferntile_proc.h"

namespace livetest {

using fttest::Ferntile;

// One start of the stub: its arguments, whether it had a session of its own,
// and its standard input.
struct Opened {
  std::vector<std::string> args;
  bool own_session = false;
  std::string stdin_target;
};

struct Services {
  FakeService twitch_auth, twitch_api, google_auth, youtube_api;
  std::map<std::string, std::string> env() const {
    return {{"FERNTILE_TWITCH_AUTH_URL", twitch_auth.base() + "/"},
            {"FERNTILE_TWITCH_API_URL", twitch_api.base()},
            {"FERNTILE_GOOGLE_AUTH_URL", google_auth.base()},
            {"FERNTILE_YOUTUBE_API_URL", youtube_api.base()}};
  }
};

inline const char* TWITCH_ID = "q6batx0epp608isickayubi39itsckt";

// A saved configuration: the Twitch client, the Google client, these cells.
inline Json panel_config(const Json& cells = Json::object(), const std::string& google_id = "gid.apps",
                         const std::string& google_secret = "GOCSPX-secret") {
  Json c = fttest::config_with(cells);
  c["twitch"] = {{"clientId", TWITCH_ID}};
  c["youtube"] = {{"clientId", google_id}, {"clientSecret", google_secret}};
  return c;
}

class LiveRun {
 public:
  explicit LiveRun(Services& services, const LiveRun* same_files_as = nullptr) : services_(services) {
    if (same_files_as != nullptr) {
      stub_dir_ = same_files_as->stub_dir_;
    } else {
      stub_dir_ = std::make_shared<fttest::TempDir>("ft-live-bin");
      write_stub();
    }
    fttest::Options opts;
    opts.env = services.env();
    opts.env["PATH"] = (stub_dir_->path / "bin").string() + ":" + std::getenv("PATH");
    opts.env["FT_OPEN_LOG"] = (stub_dir_->path / "opened.log").string();
    old_mask_ = ::umask(0);
    ft_ = std::make_unique<Ferntile>(opts, same_files_as != nullptr ? &same_files_as->ft() : nullptr);
    ::umask(old_mask_);
  }

  Ferntile& ft() const { return *ft_; }

  // "ext-registered", then the configuration saved through the page's call.
  void start(const Json& config = panel_config()) {
    ft_->register_with(nullptr);
    save(config);
  }
  // Saves as the settings page does: the Google client on its own, from
  // the computer itself, then the rest.
  void save(const Json& config) {
    Json secrets = Json::object();
    if (config.contains("youtube") && config["youtube"].is_object()) {
      for (const auto& [member, key] : {std::pair{"clientId", "googleClientId"}, {"clientSecret", "googleClientSecret"}}) {
        if (config["youtube"].contains(member)) {
          secrets[key] = config["youtube"][member];
        }
      }
    }
    if (!secrets.empty()) {
      Json s = ft_->call_local("PUT", "secrets", secrets);
      EXPECT_EQ(s["status"], 200) << s.dump();
    }
    Json r = ft_->call("PUT", "config", config);
    EXPECT_EQ(r["status"], 200) << r.dump();
  }
  Json call(const std::string& method, const std::string& op, const Json& body = nullptr,
            std::chrono::milliseconds limit = 10s) {
    return ft_->call(method, "live/" + op, body, limit);
  }
  // The next live-auth sent to the desktop page (each is returned once).
  Json auth(std::chrono::milliseconds limit = 10s) { return payload_to("host", "live-auth", limit); }
  // The next payload of this kind sent to `to`, in the order they were written,
  // whatever other lines came between.
  Json payload_to(const std::string& to, const std::string& kind, std::chrono::milliseconds limit = 10s) {
    std::size_t& cursor = cursors_[to + " " + kind];
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto& lines = ft_->lines();
      for (; cursor < lines.size(); ++cursor) {
        const Json& l = lines[cursor];
        if (l.value("type", "") == "ext-send" && l["to"] == to && l["payload"].is_object() &&
            l["payload"].value("kind", "") == kind) {
          return lines[cursor++]["payload"];
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ft_->next(left)) {
        ADD_FAILURE() << "no " << kind << " payload to " << to << "; stderr: " << ft_->err();
        return nullptr;
      }
    }
  }
  // How many payloads of this kind to `to` have been read so far.
  std::size_t count(const std::string& to, const std::string& kind) const {
    std::size_t n = 0;
    for (const Json& l : ft_->lines()) {
      n += l.value("type", "") == "ext-send" && l["to"] == to && l["payload"].is_object() &&
                   l["payload"].value("kind", "") == kind
               ? 1
               : 0;
    }
    return n;
  }
  void press(const std::string& cell, const std::string& phone = "phone-1") {
    ft_->from_phone(phone, {{"type", "ext"}, {"ext", "ferntile"}, {"kind", "press"}, {"profile", "p"}, {"page", "g"},
                            {"cell", cell}});
  }
  std::string toast(const std::string& phone = "phone-1", std::chrono::milliseconds limit = 10s) {
    return payload_to(phone, "toast", limit).value("text", "");
  }

  // Every start of xdg-open so far, waiting until there are `n`.
  std::vector<Opened> opened(std::size_t n, std::chrono::milliseconds limit = 5s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto all = read_opened();
      if (all.size() >= n || std::chrono::steady_clock::now() > end) {
        return all;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::filesystem::path tokens_path() const { return ft_->data_dir() / "tokens.json"; }
  Json tokens() const { return Json::parse(fttest::read_file(tokens_path())); }

 private:
  void write_stub() {
    auto bin = stub_dir_->path / "bin";
    std::filesystem::create_directories(bin);
    auto path = bin / "xdg-open";
    fttest::write_file(path, R"SH(#!/bin/sh
{
  printf 'argc %s\n' "$#"
  for a in "$@"; do printf 'arg %s\n' "$a"; done
  set -- $(cut -d' ' -f1,6 /proc/$$/stat)
  printf 'session %s\n' "$([ "$1" = "$2" ] && echo own || echo shared)"
  printf 'stdin %s\n' "$(readlink /proc/$$/fd/0)"
  echo end
} >> "$FT_OPEN_LOG"
)SH");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::vector<Opened> read_opened() const {
    std::vector<Opened> out;
    std::ifstream f(stub_dir_->path / "opened.log");
    std::string line;
    Opened cur;
    while (std::getline(f, line)) {
      auto sp = line.find(' ');
      std::string key = line.substr(0, sp);
      std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (key == "arg") {
        cur.args.push_back(value);
      } else if (key == "session") {
        cur.own_session = value == "own";
      } else if (key == "stdin") {
        cur.stdin_target = value;
      } else if (key == "end") {
        out.push_back(std::move(cur));
        cur = Opened{};
      }
    }
    return out;
  }

  [[maybe_unused]] Services& services_;  // the fake services this run talks to
  std::shared_ptr<fttest::TempDir> stub_dir_;
  std::unique_ptr<Ferntile> ft_;
  mode_t old_mask_ = 0;
  std::map<std::string, std::size_t> cursors_;
};

}  // namespace livetest
