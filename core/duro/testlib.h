#pragma once
// What the tests of the exported functions share: the library loaded with dlopen, its calls with serialised
// messages, data directories, an event recorder, the stand-in server as a program of its own and devices on it.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/v1/api.pb.h"
#include "core/api/testing.h"
#include "core/base/json.h"
#include "core/base/secret.h"
#include "core/base/tempdir.h"
#include "core/duro/quorl.h"

extern char** environ;

namespace quorl::duro::testing {

namespace fs = std::filesystem;
namespace v1 = quorl::api::v1;

struct Lib {
  void* dl = nullptr;
  decltype(&quorl_open) open = nullptr;
  decltype(&quorl_call) call = nullptr;
  decltype(&quorl_set_event_cb) set_event_cb = nullptr;
  decltype(&quorl_audio_push) audio_push = nullptr;
  decltype(&quorl_audio_pull) audio_pull = nullptr;
  decltype(&quorl_free) free = nullptr;
  decltype(&quorl_close) close = nullptr;
  decltype(&quorl_invoke_cb) invoke_cb = nullptr;

  explicit Lib(const char* path) {
    dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
      ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
      return;
    }
    load(open, "quorl_open");
    load(call, "quorl_call");
    load(set_event_cb, "quorl_set_event_cb");
    load(audio_push, "quorl_audio_push");
    load(audio_pull, "quorl_audio_pull");
    load(free, "quorl_free");
    load(close, "quorl_close");
    load(invoke_cb, "quorl_invoke_cb");
  }
  template <class F>
  void load(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(dl, name));
    if (!f) ADD_FAILURE() << "missing export " << name;
  }

  int64_t openWith(const v1::OpenConfig& cfg) {
    std::string bytes = cfg.SerializeAsString();
    return open(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
  }

  // The return code and, on 0, the decoded Result.
  std::pair<int32_t, v1::Result> run(int64_t h, const v1::Command& cmd) {
    std::string bytes = cmd.SerializeAsString();
    uint8_t* out = nullptr;
    int32_t len = -1;
    int32_t rc =
        call(h, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()), &out, &len);
    v1::Result res;
    if (rc == 0) {
      EXPECT_NE(out, nullptr);
      EXPECT_GE(len, 0);
      EXPECT_TRUE(res.ParseFromArray(out, len));
      free(out);
    }
    return {rc, res};
  }
  v1::Result command(int64_t h, const std::function<void(v1::Command&)>& fill) {
    v1::Command cmd;
    fill(cmd);
    auto [rc, res] = run(h, cmd);
    EXPECT_EQ(rc, 0);
    return res;
  }
};

inline Lib& testingLib() {
  static Lib lib(QUORL_TESTING_LIB);
  return lib;
}

using base::TempDir;

inline v1::OpenConfig testConfig(const fs::path& dir) {
  v1::OpenConfig cfg;
  cfg.set_data_dir(dir.string());
  cfg.set_kdf_profile("test");
  cfg.set_file_secret_store(true);
  return cfg;
}

inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs the open helper in a process of its own and returns what it printed: the codes of its opens. (The two
// libraries cannot share a process: both register the same schema in the one shared protobuf runtime.)
inline std::string openInAnotherProcess(const std::vector<v1::OpenConfig>& cfgs,
                                        const char* library = QUORL_TESTING_LIB) {
  std::string cmd = std::string(QUORL_OPEN_HELPER) + " " + library;
  for (const auto& c : cfgs) {
    cmd += ' ';
    cmd += hex(c.SerializeAsString());
  }
  cmd += " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::array<char, 256> buf{};
  std::string out;
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The residual record that a wipe leaves behind: no vault, the account named, wiped set.
inline void writeWipedResidual(const fs::path& dir) {
  std::ofstream(dir / "residual.json") << R"({"username":"alice","device_id":")" << std::string(32, 'd')
                                       << R"(","wiped":true})";
}

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<v1::Event> got;
  std::vector<std::thread::id> threads;
  // While set, the callback waits on delivering an event of this kind until released.
  v1::Event::BodyCase holdOn = v1::Event::BODY_NOT_SET;
  bool held = false;
  bool released = false;

  static void cb(const uint8_t* data, int32_t len, void* user) {
    auto* self = static_cast<Events*>(user);
    v1::Event ev;
    EXPECT_TRUE(ev.ParseFromArray(data, len));
    std::unique_lock lk(self->mu);
    self->got.push_back(ev);
    self->threads.push_back(std::this_thread::get_id());
    self->cv.notify_all();
    if (ev.body_case() == self->holdOn && !self->released) {
      self->held = true;
      self->cv.notify_all();
      self->cv.wait(lk, [&] { return self->released; });
    }
  }
  void waitHeld() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return held; });
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  // Waits, at most `limit`, for an event that `match` accepts.
  bool waitFor(const std::function<bool(const v1::Event&)>& match,
               std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu);
    size_t seen = 0;
    return cv.wait_for(lk, limit, [&] {
      for (; seen < got.size(); seen++) {
        if (match(got[seen])) return true;
      }
      return false;
    });
  }
  std::vector<std::string> kinds() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& ev : got) {
      if (ev.has_wiped()) out.push_back("wiped");
      if (ev.has_lock_state()) out.push_back(v1::AppState_Name(ev.lock_state().state()));
    }
    return out;
  }
};

// quorl-testserver on a free loopback port, stopped when the object goes.
class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& dataDir) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string dir = dataDir.string();
    const char* argv[] = {QUORL_TESTSERVER, "--listen", "127.0.0.1:0", "--data", dir.c_str(), nullptr};
    if (posix_spawn(&pid_, QUORL_TESTSERVER, &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line = readLine(out[0]);
    ::close(out[0]);
    auto j = base::parseJson(line);
    if (!j) return;
    address = j->value("address", "");
    url = j->value("url", "");
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  std::string address;
  std::string url;

 private:
  // One line, waiting at most 30 s for it.
  static std::string readLine(int fd) {
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0 || ::read(fd, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }
  pid_t pid_ = -1;
};

// One device: its own data directory and handle, with the events it receives.
struct Device {
  Device() : handle(testingLib().openWith(testConfig(dir.path()))) {
    testingLib().set_event_cb(handle, &Events::cb, &events);
  }
  ~Device() { testingLib().close(handle); }

  v1::Result call(const std::function<void(v1::Command&)>& fill) { return testingLib().command(handle, fill); }
  v1::Result unlock(const std::string& pw) {
    return call([&](v1::Command& c) { c.mutable_unlock()->set_password(pw); });
  }
  v1::Result onboard(bool registering, const std::string& name, const std::string& phrase, const std::string& pw) {
    return call([&](v1::Command& c) { quorl::api::testing::fillOnboard(c, registering, name, phrase, pw); });
  }
  bool waitState(v1::AppState s) {
    return events.waitFor([s](const v1::Event& ev) { return ev.has_lock_state() && ev.lock_state().state() == s; });
  }
  bool waitConnected() {
    return events.waitFor([](const v1::Event& ev) { return ev.has_connection() && ev.connection().connected(); });
  }

  TempDir dir;
  Events events;
  int64_t handle;
};

// Probes the server and confirms what the probe found.
inline void chooseServer(Device& d, const ServerProcess& server) {
  auto p = d.call([&](v1::Command& c) { c.mutable_probe_server()->set_address(server.address); });
  ASSERT_EQ(p.error(), v1::API_OK) << p.error_message();
  EXPECT_EQ(p.server_probe().url(), server.url);
  EXPECT_EQ(p.server_probe().address(), server.address);
  EXPECT_EQ(p.server_probe().cert_sha256().size(), 64u);
  EXPECT_FALSE(p.server_probe().server_id().empty());
  EXPECT_FALSE(p.server_probe().ca_trusted());
  auto confirmed = d.call([&](v1::Command& c) {
    c.mutable_confirm_server()->set_url(p.server_probe().url());
    c.mutable_confirm_server()->set_server_id(p.server_probe().server_id());
    c.mutable_confirm_server()->set_cert_sha256(p.server_probe().cert_sha256());
  });
  ASSERT_EQ(confirmed.error(), v1::API_OK) << confirmed.error_message();
}

// A command whose bytes and answer may carry a file, a picture or sound, as the program sends it: every copy
// the test itself makes (the command, its bytes, the library's answer buffer) is wiped, so that a scan of the
// process's memory finds only what the library left. `fill` puts the bytes straight into the command; `look`
// sees the decoded answer before its bytes are wiped.
inline v1::ApiError callWiped(Device& d, const std::function<void(v1::Command&)>& fill,
                              const std::function<void(const v1::Result&)>& look = {}) {
  using base::secureZero;
  Lib& lib = testingLib();
  v1::Command cmd;
  fill(cmd);
  std::string bytes(cmd.ByteSizeLong(), '\0');
  EXPECT_TRUE(cmd.SerializeToArray(bytes.data(), static_cast<int>(bytes.size())));
  if (cmd.has_send_attachment()) secureZero(*cmd.mutable_send_attachment()->mutable_data());
  if (cmd.has_set_avatar()) secureZero(*cmd.mutable_set_avatar()->mutable_jpeg());
  if (cmd.has_send_voice()) secureZero(*cmd.mutable_send_voice()->mutable_pcm());
  uint8_t* out = nullptr;
  int32_t len = 0;
  const int32_t rc = lib.call(d.handle, reinterpret_cast<const uint8_t*>(bytes.data()),
                              static_cast<int32_t>(bytes.size()), &out, &len);
  secureZero(bytes);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return v1::API_INTERNAL;
  v1::Result res;
  EXPECT_TRUE(res.ParseFromArray(out, len));
  secureZero(out, static_cast<size_t>(len));
  lib.free(out);
  if (look) look(res);
  if (res.has_attachment()) secureZero(*res.mutable_attachment()->mutable_data());
  if (res.has_avatar()) secureZero(*res.mutable_avatar()->mutable_jpeg());
  if (res.has_voice()) secureZero(*res.mutable_voice()->mutable_pcm());
  return res.error();
}

}  // namespace quorl::duro::testing
