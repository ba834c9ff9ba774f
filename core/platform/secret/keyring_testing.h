// Test and benchmark helpers for the Secret Service on a private D-Bus session: the bus configuration that
// activates no service, and a headless gnome-keyring-daemon whose login keyring (the default) is created
// unlocked in a scratch home directory. Never linked into the shipped library.
//
//   std::string why;
//   writePrivateBusConfig(dir);  // then run under: dbus-run-session --config-file=<dir>/session.conf -- ...
//   KeyringDaemon daemon;
//   if (!daemon.start(why)) skip(why);  // the default keyring now answers on the session bus

#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/tempdir.h"

extern char** environ;

namespace quorl::secret::testing {

// argv/envp views of `v`, ending in nullptr; valid while `v` is unchanged.
inline std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The environment of this process with some variables replaced or removed (value nullptr).
inline std::vector<std::string> environWith(const std::vector<std::pair<std::string, const char*>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : changes) replaced = replaced || k == key;
    if (!replaced) out.push_back(kv);
  }
  for (const auto& [k, v] : changes) {
    if (v) out.push_back(k + "=" + v);
  }
  return out;
}

// Writes `dir`/session.conf: a session bus listening in `dir` that activates no service; returns its path.
inline std::filesystem::path writePrivateBusConfig(const std::filesystem::path& dir) {
  const std::filesystem::path conf = dir / "session.conf";
  std::ofstream(conf) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << dir.string()
                      << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  return conf;
}

// Whether a Secret Service provider owns its name on the session bus.
inline bool secretsNameOwned() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  gboolean owned = false;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Polls an outside process's state (the bus is not ours to wait on) until `pred` holds or `limit` passes.
template <class Pred>
bool pollFor(Pred pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A headless gnome-keyring-daemon on the session bus whose login keyring is created unlocked.
class KeyringDaemon {
 public:
  bool start(std::string& why) {
    const std::filesystem::path home = dir_.path();
    for (const char* sub : {"data", "config", "cache", "run"}) std::filesystem::create_directories(home / sub);
    ::chmod((home / "run").c_str(), 0700);
    const std::string h = home.string(), data = (home / "data").string(), config = (home / "config").string(),
                      cache = (home / "cache").string(), run = (home / "run").string();
    auto env = environWith({{"HOME", h.c_str()},
                            {"XDG_DATA_HOME", data.c_str()},
                            {"XDG_CONFIG_HOME", config.c_str()},
                            {"XDG_CACHE_HOME", cache.c_str()},
                            {"XDG_RUNTIME_DIR", run.c_str()},
                            {"DISPLAY", nullptr},
                            {"WAYLAND_DISPLAY", nullptr}});
    auto envp = cstrings(env);

    int in[2];
    if (::pipe(in) != 0) {
      why = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
    auto argv = cstrings(args);
    const int rc = posix_spawnp(&pid_, "gnome-keyring-daemon", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (rc != 0) {
      ::close(in[1]);
      pid_ = -1;
      why = "cannot start gnome-keyring-daemon";
      return false;
    }
    // The throw-away keyring's own password, read on standard input.
    const char password[] = "keyring-test-password";
    [[maybe_unused]] ssize_t n = ::write(in[1], password, sizeof password - 1);
    ::close(in[1]);

    if (!pollFor(secretsNameOwned, std::chrono::seconds(10))) {
      why = "gnome-keyring-daemon did not register org.freedesktop.secrets";
      return false;
    }
    return true;
  }

  ~KeyringDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pollFor([] { return !secretsNameOwned(); }, std::chrono::seconds(5));
    }
  }

 private:
  base::TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace quorl::secret::testing
