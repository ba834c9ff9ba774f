// Unlock on the production path, the vault's device secret and failed count in the Secret Service, beside
// Argon2id alone with the vault's parameters (the floor of any unlock), alternately in the same loop. The last
// column is the ratio of the two p50s.
//
// Runs itself again under dbus-run-session with a bus that activates nothing, and starts a headless
// gnome-keyring-daemon whose login keyring is created unlocked, in a scratch home directory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/tempdir.h"
#include "core/cryptox/cryptox.h"
#include "core/platform/secret/secret.h"
#include "core/platform/secret/secret_service.h"
#include "core/store/vault/vault.h"

extern char** environ;

namespace quorl::vault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;

constexpr const char* kBusVar = "QUORL_VAULT_BENCH_BUS";
constexpr std::string_view kPassword = "correct horse battery";

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A headless gnome-keyring-daemon on the private bus, its login keyring unlocked.
class KeyringDaemon {
 public:
  bool start() {
    const fs::path home = dir_.path();
    for (const char* sub : {"data", "config", "cache", "run"}) fs::create_directories(home / sub);
    ::chmod((home / "run").c_str(), 0700);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (key != "HOME" && key.rfind("XDG_", 0) != 0 && key != "DISPLAY" && key != "WAYLAND_DISPLAY") env.push_back(kv);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    auto envp = cstrings(env);
    int in[2];
    if (::pipe(in) != 0) return false;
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
      return false;
    }
    const char password[] = "keyring-bench-password";
    [[maybe_unused]] ssize_t n = ::write(in[1], password, sizeof password - 1);
    ::close(in[1]);
    for (int i = 0; i < 500; ++i) {
      secret::SecretServiceStore probe("quorl:probe");
      auto got = probe.Get("probe");
      if (!got && got.error().is(secret::ErrSecretNotFound)) return true;  // the service answers
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  ~KeyringDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  base::TempDir dir_{"quorl-keyring"};
  pid_t pid_ = -1;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void BM_Unlock(benchmark::State& state) {
  KeyringDaemon daemon;
  if (!daemon.start()) {
    state.SkipWithError("cannot start gnome-keyring-daemon on the private bus");
    return;
  }
  base::TempDir dir("quorl-vault-bench");
  auto opened = secret::Open(dir.path().string());
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  Vault v(dir.path(), opened->store, kParamsV1);
  if (auto created = v.Create(kPassword); !created) {
    state.SkipWithError(created.error().text().c_str());
    return;
  }
  const base::Bytes salt = cryptox::Random(16);
  std::vector<double> ours, ref;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto key = v.Unlock(kPassword);
    ours.push_back(Millis(std::chrono::steady_clock::now() - t0).count());
    if (!key) {
      state.SkipWithError(key.error().text().c_str());
      return;
    }
    t0 = std::chrono::steady_clock::now();
    auto stretched =
        cryptox::Argon2id(base::bytesOf(kPassword), salt, kParamsV1.Time, kParamsV1.MemoryKiB, kParamsV1.Threads, 32);
    ref.push_back(Millis(std::chrono::steady_clock::now() - t0).count());
    if (!stretched) {
      state.SkipWithError(stretched.error().text().c_str());
      return;
    }
  }
  state.counters["ours_p50_ms"] = percentile(ours, 0.50);
  state.counters["ref_p50_ms"] = percentile(ref, 0.50);
  state.counters["vs_ref"] = percentile(ours, 0.50) / percentile(ref, 0.50);
}
BENCHMARK(BM_Unlock)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs this binary again under dbus-run-session with a bus that activates no service.
void reexecUnderPrivateBus(char** argv) {
  static base::TempDir busDir("quorl-bench-bus");
  const fs::path conf = busDir.path() / "session.conf";
  std::ofstream(conf) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << busDir.path().string()
                      << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  ::setenv(kBusVar, "1", 1);
  std::error_code ec;
  std::vector<std::string> args = {"dbus-run-session", "--config-file=" + conf.string(), "--",
                                   fs::read_symlink("/proc/self/exe", ec).string()};
  for (char** a = argv + 1; *a; ++a) args.push_back(*a);
  auto cargs = cstrings(args);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, cargs.data(), environ) != 0) {
    std::fprintf(stderr, "vault_bench: cannot run dbus-run-session (package dbus)\n");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace
}  // namespace quorl::vault

int main(int argc, char** argv) {
  if (!::getenv(quorl::vault::kBusVar)) quorl::vault::reexecUnderPrivateBus(argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
