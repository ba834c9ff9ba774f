#pragma once
// What the tests of the exported functions share: the library loaded with dlopen, its calls with serialised
// messages, data directories and an event recorder.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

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
#include "core/base/tempdir.h"
#include "core/duro/quorl.h"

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

}  // namespace quorl::duro::testing
