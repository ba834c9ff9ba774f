#pragma once
// What the benchmarks of the exported functions share: a registered account prepared straight in the storage
// and engine libraries, then opened and unlocked through the exported functions, with a connection of its own
// to the same database for the reference runs.
//
//   quorl::duro::bench::Account account(dir / "account", "password", [](quorl::store::Tx& tx) {
//     return tx.upsertConversation(c);  // fill in what the benchmark reads
//   });
//   account.run(cmd);                   // through quorl_call
//   account.direct->tx(...);            // the reference, straight from the database
//
// A failure in the preparation aborts the benchmark with its reason: there is nothing to measure without it.
// measurePaired times an operation beside its reference, alternately in one loop, and reports their ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/v1/api.pb.h"
#include "core/base/context.h"
#include "core/duro/quorl.h"
#include "core/engine/engine.h"
#include "core/identity/identity.h"
#include "core/platform/secret/secret.h"
#include "core/store/store.h"
#include "core/store/vault/vault.h"

namespace quorl::duro::bench {

[[noreturn]] inline void die(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.text().c_str());
  std::abort();
}

struct Account {
  int64_t handle = 0;
  std::optional<store::Store> direct;

  // Registers "bencher" in data, runs fill in the transaction that provisions the device, and unlocks the
  // account through the exported functions.
  Account(const std::filesystem::path& data, const char* password, const std::function<base::Error(store::Tx&)>& fill) {
    auto ss = secret::OpenFile(data.string());
    if (!ss) die("secret store", ss.error());
    vault::Vault vault(data, ss->store, quorl::vault::kParamsTest);
    auto key = vault.Create(password);
    if (!key) die("vault", key.error());
    auto st = store::Store::open(vault.DBPath(), key->span());
    if (!st) die("store", st.error());
    auto phrase = identity::NewPassphrase({});
    auto account = identity::Derive("bencher", phrase->view(), identity::ProfileTest);
    if (!account) die("identity", account.error());
    base::Error err = st->tx(base::Context::background(), [&](store::Tx& tx) -> base::Error {
      auto prov = engine::Provision(tx, *account, identity::NewDevice(), std::chrono::system_clock::now());
      if (!prov) return prov.error();
      if (base::Error e = fill(tx)) return e;
      return engine::InitHistory(tx, true);
    });
    if (err) die("fill", err);
    if (base::Error e = vault.WriteResidual("bencher", std::string(32, '0'), false)) die("residual", e);
    direct.emplace(std::move(*st));

    api::v1::OpenConfig cfg;
    cfg.set_data_dir(data.string());
    cfg.set_kdf_profile("test");
    cfg.set_file_secret_store(true);
    std::string bytes = cfg.SerializeAsString();
    handle = quorl_open(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
    if (handle <= 0) die("quorl_open", base::Error::msg(std::to_string(handle)));
    api::v1::Command unlock;
    unlock.mutable_unlock()->set_password(password);
    if (run(unlock).error() != api::v1::API_OK) die("unlock", base::Error::msg("refused"));
  }

  // Closes the handle, so that the data directory can go.
  ~Account() {
    if (handle > 0) quorl_close(handle);
  }
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  api::v1::Result run(const api::v1::Command& cmd) const {
    std::string bytes = cmd.SerializeAsString();
    uint8_t* out = nullptr;
    int32_t len = 0;
    if (quorl_call(handle, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()), &out,
                   &len) != 0) {
      die("quorl_call", base::Error::msg("failed"));
    }
    api::v1::Result res;
    res.ParseFromArray(out, len);
    quorl_free(out);
    return res;
  }
};

// Runs `ours` and `ref` alternately, once each per iteration, timing each by the wall clock, and reports in
// milliseconds the median (p50) and the slowest (p99) of both and, last, the ratio of the medians: ours over
// the reference.
inline void measurePaired(benchmark::State& state, const std::function<void()>& ours,
                          const std::function<void()>& ref) {
  using Millis = std::chrono::duration<double, std::milli>;
  std::vector<double> oursMs, refMs;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ours();
    auto t1 = std::chrono::steady_clock::now();
    ref();
    auto t2 = std::chrono::steady_clock::now();
    oursMs.push_back(Millis(t1 - t0).count());
    refMs.push_back(Millis(t2 - t1).count());
  }
  auto percentile = [](std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  };
  state.counters["ours_p50_ms"] = percentile(oursMs, 0.5);
  state.counters["ours_p99_ms"] = percentile(oursMs, 0.99);
  state.counters["ref_p50_ms"] = percentile(refMs, 0.5);
  state.counters["ref_p99_ms"] = percentile(refMs, 0.99);
  state.counters["vs_ref"] = percentile(oursMs, 0.5) / percentile(refMs, 0.5);
}

}  // namespace quorl::duro::bench
