/*
 * Turns a script's output into a desktop session that this process can join. Both start functions
 * wait for the ready line, parse the NAME=value lines and build the fixture, whose constructor
 * then changes the environment; a script that fails leaves the environment as it was. The member
 * order in the classes matters: env_ is built from vars_, and bed_, declared last, is destroyed
 * first. The last function starts a client window that inherits the environment of that moment.
 */
#include "support/gnome_session.h"

#include <chrono>
#include <sstream>
#include <vector>

namespace testsupport {

namespace {

// What the bed's script says once ready: NAME=value lines, then "ready".
std::map<std::string, std::string> variables(const std::string& out) {
  std::map<std::string, std::string> vars;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Only the first '=' splits, so A=b=c gives A the value b=c; the ready line has none and is
    // dropped.
    const auto eq = line.find('=');
    if (eq != std::string::npos) {
      vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return vars;
}

std::map<std::string, std::optional<std::string>> session_env(const std::map<std::string, std::string>& vars) {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name :
       {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DISPLAY"}) {
    // Each starts as unset, so a value from the outer desktop does not leak in when the script
    // does not print that name.
    env[name] = std::nullopt;
  }
  for (const auto& [k, v] : vars) {
    env[k] = v;
  }
  // Set after the script's values so that it wins over a DISPLAY line; var can still return the
  // printed value.
  env["DISPLAY"] = std::nullopt;
  return env;
}

}  // namespace

GnomeSession GnomeSession::start(std::uint32_t width, std::uint32_t height) {
  BedScript bed(
      "the GNOME session", "qm-gnome", "gnome-session",
      [&](const std::filesystem::path& dir) {
        return std::vector<std::string>{dir.string(), std::to_string(width) + "x" + std::to_string(height)};
      },
      std::chrono::seconds(40), [](const std::string& out) { return out.find("ready\n") != std::string::npos; });
  auto vars = variables(bed.out());
  return GnomeSession(std::move(bed), std::move(vars));
}

GnomeSession::GnomeSession(BedScript bed, std::map<std::string, std::string> vars)
    : vars_(std::move(vars)), env_(session_env(vars_)), bed_(std::move(bed)) {}

KwinSession KwinSession::start(std::uint32_t width, std::uint32_t height) {
  BedScript bed(
      "the KDE Plasma session", "qm-kwin", "kwin-session",
      [&](const std::filesystem::path& dir) {
        return std::vector<std::string>{dir.string(), std::to_string(width) + "x" + std::to_string(height)};
      },
      std::chrono::seconds(40), [](const std::string& out) { return out.find("ready\n") != std::string::npos; });
  auto vars = variables(bed.out());
  return KwinSession(std::move(bed), std::move(vars));
}

KwinSession::KwinSession(BedScript bed, std::map<std::string, std::string> vars)
    : vars_(std::move(vars)), env_(session_env(vars_)), bed_(std::move(bed)) {}

std::unique_ptr<Proc> gnome_client(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                   const std::string& colour, bool key_releases) {
  std::vector<std::string> argv{"/usr/bin/python3",      std::string(QM_SOURCE_DIR) + "/tests/support/gnome_client.py",
                                std::to_string(x),       std::to_string(y),
                                std::to_string(width),   std::to_string(height),
                                colour};
  if (key_releases) {
    argv.emplace_back("keyups");
  }
  return std::make_unique<Proc>(std::move(argv), Env{{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "1"}});
}

}  // namespace testsupport
