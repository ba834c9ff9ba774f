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
#include "core/platform/secret/keyring_testing.h"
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

using secret::testing::cstrings;
using secret::testing::KeyringDaemon;
using secret::testing::writePrivateBusConfig;

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void BM_Unlock(benchmark::State& state) {
  KeyringDaemon daemon;
  if (std::string why; !daemon.start(why)) {
    state.SkipWithError(why.c_str());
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
BENCHMARK(BM_Unlock)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs this binary again under dbus-run-session with a bus that activates no service.
void reexecUnderPrivateBus(char** argv) {
  static base::TempDir busDir("quorl-bench-bus");
  const fs::path conf = writePrivateBusConfig(busDir.path());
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
