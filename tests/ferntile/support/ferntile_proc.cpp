/*
 * Runs a copy of the program as a child process and talks to it over three pipes, with small
 * helpers for temporary folders and files. The constructor prepares the folders, environment and
 * pipes and spawns the child; messages then go out as JSON lines. The calls that wait read through
 * pump(), which moves ready output into out_ and err_; next() cuts out_ into lines and keeps them
 * in lines_, and the searching calls build on it. Nothing reads in the background, so output is
 * taken only while such a call runs.
 */
#include "ferntile_proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace fttest {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp writes the folder's real name over the X's in tmpl, so path must be set after it.
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

fs::path build_folder() { return fs::path(QM_BINARY_DIR) / "bin" / "extensions" / "ferntile"; }

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Json config_with(const Json& cells) {
  return Json{{"profiles", Json::array({Json{{"id", "p"}, {"pages", Json::array({Json{{"id", "g"}, {"cells", cells}}})}}})}};
}

Ferntile::Ferntile(Options opts, const Ferntile* same) {
  if (same != nullptr) {
    // Sharing dir_ keeps the folder on disk until the last object that uses it is gone.
    dir_ = same->dir_;
    folder_ = same->folder_;
    home_ = same->home_;
    tmp_ = same->tmp_;
  } else {
    dir_ = std::make_shared<TempDir>("ft-run");
    folder_ = dir_->path / "ferntile";
    home_ = dir_->path / "home";
    tmp_ = dir_->path / "tmp";
    fs::copy(build_folder(), folder_, fs::copy_options::recursive);
    fs::create_directories(home_);
    fs::create_directories(tmp_);
  }

  // A map, so that later steps replace what earlier ones set: the inherited variables, the ones
  // below, opts.env, and last opts.unset, which wins over them all.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  env.erase("QUILLMAR_EXT_ID");
  if (opts.set_ext_id) {
    env["QUILLMAR_EXT_ID"] = "ferntile";
  }
  env["TMPDIR"] = tmp_.string();
  if (opts.set_home) {
    env["HOME"] = home_.string();
    env["XDG_CONFIG_HOME"] = (home_ / ".config").string();
  }
  for (const auto& [k, v] : opts.env) {
    env[k] = v;
  }
  for (const auto& k : opts.unset) {
    env.erase(k);
  }
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) {
    env_s.push_back(k + "=" + v);
  }
  // These pointers lead into env_s, so it must not grow or change from here until the spawn.
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string exe = (folder_ / "ferntile").string();
  std::vector<std::string> args = opts.command.empty() ? std::vector<std::string>{exe} : opts.command;
  for (auto& a : args) {
    for (auto at = a.find("{exe}"); at != std::string::npos; at = a.find("{exe}")) {
      a.replace(at, 5, exe);
    }
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // With O_CLOEXEC another child does not inherit these ends; if it held the write end of in_,
  // close_stdin() would not bring this one an end of file. The dup2 copies at 0, 1 and 2 stay open
  // across the exec.
  int i[2], o[2], e[2];
  if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, i[0], 0);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, folder_.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);  // its own process group, as the host starts it
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  int rc = posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Only the child may hold these ends now: with a write end still open here, its output would
  // never reach end of file.
  close(i[0]);
  close(o[1]);
  close(e[1]);
  in_ = i[1];
  out_fd_ = o[0];
  err_fd_ = e[0];
  if (rc != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
}

Ferntile::~Ferntile() {
  if (pid_ > 0) {
    // The negative id means the whole group, so helpers that stayed in it go too, even after the
    // program itself has ended.
    kill(-pid_, SIGKILL);
    if (!status_) {
      waitpid(pid_, nullptr, 0);
    }
  }
  for (int fd : {in_, out_fd_, err_fd_}) {
    if (fd >= 0) close(fd);
  }
}

// Waits up to ms for output, then does at most one read of 64 KiB from each pipe. Both are polled
// together so that the child does not block on a full stderr while a test waits for stdout.
void Ferntile::pump(int ms) {
  pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (poll(p, 2, ms) <= 0) {
    return;
  }
  char buf[65536];
  for (int k = 0; k < 2; ++k) {
    if ((p[k].revents & (POLLIN | POLLHUP)) != 0) {
      ssize_t n = read(p[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
}

void Ferntile::send_raw(const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = write(in_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pump(10);
        continue;
      }
      throw std::runtime_error("write to ferntile failed");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Ferntile::send(const Json& msg) { send_raw(msg.dump() + "\n"); }

void Ferntile::close_stdin() {
  if (in_ >= 0) {
    close(in_);
    // -1 keeps the destructor from closing the number again, which may belong to another file by
    // then.
    in_ = -1;
  }
}

std::optional<Json> Ferntile::next(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // out_ is never trimmed, only consumed_ moves: with two lines "{}" the first call finds the
    // break at 2, returns the two bytes before it and sets consumed_ to 3.
    auto nl = out_.find('\n', consumed_);
    if (nl != std::string::npos) {
      std::string line = out_.substr(consumed_, nl - consumed_);
      consumed_ = nl + 1;
      Json v = Json::parse(line, nullptr, false);
      EXPECT_FALSE(v.is_discarded()) << "not JSON on stdout: " << line;
      lines_.push_back(v);
      return v;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= end) {
      return std::nullopt;
    }
    // Adding 1 rounds up: with 0.4 ms left the cast gives 0, and poll would spin instead of
    // waiting.
    pump(static_cast<int>(std::min<long>(50, std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1)));
  }
}

// Lines that do not match are not returned again by next() but stay in lines_ for find_since().
// The time is checked first, so a zero limit reads nothing, not even a line already in out_.
std::optional<Json> Ferntile::find(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    auto v = next(left);
    if (v && match(*v)) {
      return *v;
    }
  }
}

std::optional<Json> Ferntile::find_since(std::size_t from, const std::function<bool(const Json&)>& match,
                                         std::chrono::milliseconds limit) {
  // With the default SIZE_MAX of payload() this loop does not run, and only lines not yet read
  // count.
  for (std::size_t i = from; i < lines_.size(); ++i) {
    if (match(lines_[i])) {
      return lines_[i];
    }
  }
  return find(match, limit);
}

Json Ferntile::wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit) {
  auto v = find(match, limit);
  if (!v) {
    ADD_FAILURE() << "no matching line; stderr: " << err();
    return nullptr;
  }
  return *v;
}

Json Ferntile::reply(const Json& req_id, std::chrono::milliseconds limit) {
  return wait_for([&](const Json& v) { return v.value("type", "") == "ext-api-response" && v["reqId"] == req_id; },
                  limit);
}

Json Ferntile::call(const std::string& method, const std::string& path, const Json& body,
                    std::chrono::milliseconds limit) {
  int id = next_req_++;
  send(Json{{"type", "ext-api"}, {"reqId", id}, {"method", method}, {"path", path}, {"body", body}});
  return reply(id, limit);
}

Json Ferntile::call_local(const std::string& method, const std::string& path, const Json& body,
                          std::chrono::milliseconds limit) {
  int id = next_req_++;
  send(Json{{"type", "ext-api"}, {"reqId", id}, {"method", method}, {"path", path}, {"body", body}, {"loopback", true}});
  return reply(id, limit);
}

Json Ferntile::payload(const std::string& kind, std::chrono::milliseconds limit, std::size_t from) {
  auto line = find_since(
      from,
      [&](const Json& v) {
        return v.value("type", "") == "ext-send" && v.contains("payload") && v["payload"].is_object() &&
               v["payload"].value("kind", "") == kind;
      },
      limit);
  if (!line) {
    ADD_FAILURE() << "no " << kind << " payload; stderr: " << err();
    return nullptr;
  }
  return *line;
}

void Ferntile::register_with(const Json& carried) { send(Json{{"type", "ext-registered"}, {"config", carried}}); }

void Ferntile::from_phone(const std::string& phone, const Json& msg) {
  send(Json{{"type", "ext-message"}, {"from", "mobile"}, {"mobileId", phone}, {"msg", msg}});
}

void Ferntile::from_host(const Json& msg) { send(Json{{"type", "ext-message"}, {"from", "host"}, {"msg", msg}}); }

std::optional<int> Ferntile::wait_exit(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!status_ && std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // As a shell reports it: exit code 3 gives 3, an end by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // Reading while waiting keeps a child with much output from blocking on a full pipe and never
    // ending.
    pump(20);
  }
  for (int k = 0; k < 5; ++k) {
    pump(5);
  }
  return status_;
}

bool Ferntile::wait_for_stderr(const std::string& text, std::chrono::milliseconds limit, int times) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Counts from the start of err_, so text from before the call counts as well. Matches do not
  // overlap: for "aa" in "aaaa" the searches hit at 0 and 2, so two are found.
  auto found = [&] {
    int n = 0;
    for (auto at = err_.find(text); at != std::string::npos && n < times; at = err_.find(text, at + text.size())) {
      ++n;
    }
    return n >= times;
  };
  while (!found() && std::chrono::steady_clock::now() < end) {
    pump(50);
  }
  return found();
}

std::string Ferntile::err() {
  pump(0);
  return err_;
}

}  // namespace fttest
