// Marking a conversation of 10,000 unread messages read, beside a reference run in the same process:
//
//   BM_MarkRead10k/interface:1  quorl_call of MarkRead, end to end: the command in, the engine job, its one
//                               transaction (the candidates read, the mark moved and the unread count redone,
//                               a read mark for the own devices and 20 receipts of 500 ids queued), the result
//                               out
//   BM_MarkRead10k/interface:0  the same mark moved straight in the database: the newest time read and the
//                               mark set, with its unread count redone, in one transaction
//
// Every iteration marks a conversation of its own, all filled beforehand, so each one starts from 10,000
// unread messages.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "api/v1/api.pb.h"
#include "core/base/context.h"
#include "core/base/tempdir.h"
#include "core/duro/quorl.h"
#include "core/engine/engine.h"
#include "core/identity/identity.h"
#include "core/platform/secret/secret.h"
#include "core/store/store.h"
#include "core/store/vault/vault.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = quorl::api::v1;
using quorl::base::Context;
using quorl::base::Error;

constexpr int kUnread = 10'000;
constexpr int kIterations = 8;
constexpr const char* kPassword = "bench-password";

[[noreturn]] void die(const char* what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.text().c_str());
  std::abort();
}

std::string convName(bool viaInterface, int i) { return (viaInterface ? "via" : "direct") + std::to_string(i); }

// A registered account with one conversation of 10,000 unread messages per iteration of each variant, unlocked
// through the exported functions; the reference writes through a connection of its own to the same file.
struct Fixture {
  quorl::base::TempDir dir{"quorl-markread-bench", fs::temp_directory_path()};
  int64_t handle = 0;
  std::optional<quorl::store::Store> direct;

  Fixture() {
    fs::path data = dir.path() / "account";
    auto ss = quorl::secret::OpenFile(data.string());
    if (!ss) die("secret store", ss.error());
    quorl::vault::Vault vault(data, ss->store, quorl::vault::kParamsTest);
    auto key = vault.Create(kPassword);
    if (!key) die("vault", key.error());
    auto st = quorl::store::Store::open(vault.DBPath(), key->span());
    if (!st) die("store", st.error());
    auto phrase = quorl::identity::NewPassphrase({});
    auto account = quorl::identity::Derive("bencher", phrase->view(), quorl::identity::ProfileTest);
    if (!account) die("identity", account.error());
    Error err = st->tx(Context::background(), [&](quorl::store::Tx& tx) -> Error {
      auto prov =
          quorl::engine::Provision(tx, *account, quorl::identity::NewDevice(), std::chrono::system_clock::now());
      if (!prov) return prov.error();
      for (bool via : {false, true}) {
        for (int i = 0; i < kIterations; i++) {
          quorl::store::Conversation c;
          c.id = convName(via, i);
          c.kind = quorl::store::ConvKind::Direct;
          c.title = c.id;
          if (Error e = tx.upsertConversation(c)) return e;
          for (int k = 0; k < kUnread; k++) {
            quorl::store::Message m;
            m.id = c.id + "-m" + std::to_string(k);
            m.convId = c.id;
            m.senderUser = c.id;
            m.sentTs = 1'700'000'000'000 + k;
            m.body = "a message of ordinary length, about as long as people write them";
            auto ok = tx.insertMessage(m);
            if (!ok) return ok.error();
            if (Error e = tx.bumpUnread(c.id, m.sentTs)) return e;
          }
        }
      }
      return quorl::engine::InitHistory(tx, true);
    });
    if (err) die("fill", err);
    if (Error e = vault.WriteResidual("bencher", std::string(32, '0'), false)) die("residual", e);
    direct.emplace(std::move(*st));

    v1::OpenConfig cfg;
    cfg.set_data_dir(data.string());
    cfg.set_kdf_profile("test");
    cfg.set_file_secret_store(true);
    std::string bytes = cfg.SerializeAsString();
    handle = quorl_open(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
    if (handle <= 0) die("quorl_open", Error::msg(std::to_string(handle)));
    v1::Command unlock;
    unlock.mutable_unlock()->set_password(kPassword);
    if (run(unlock).error() != v1::API_OK) die("unlock", Error::msg("refused"));
  }

  v1::Result run(const v1::Command& cmd) const {
    std::string bytes = cmd.SerializeAsString();
    uint8_t* out = nullptr;
    int32_t len = 0;
    if (quorl_call(handle, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()), &out,
                   &len) != 0) {
      die("quorl_call", Error::msg("failed"));
    }
    v1::Result res;
    res.ParseFromArray(out, len);
    quorl_free(out);
    return res;
  }

  // The conversation's unread count as stored now.
  int64_t unread(const std::string& conv) {
    int64_t n = -1;
    Error err = direct->tx(Context::background(), [&](quorl::store::Tx& tx) -> Error {
      auto c = tx.getConversation(conv);
      if (!c) return c.error();
      n = c->unread;
      return {};
    });
    if (err) die("read back", err);
    return n;
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

void BM_MarkRead10k(benchmark::State& state) {
  Fixture& f = fixture();
  const bool viaInterface = state.range(0) == 1;
  int i = 0;
  for (auto _ : state) {
    const std::string conv = convName(viaInterface, i++);
    if (viaInterface) {
      v1::Command cmd;
      cmd.mutable_mark_read()->set_conv_id(conv);
      v1::Result res = f.run(cmd);
      if (res.error() != v1::API_OK) die("mark read", Error::msg(res.error_message()));
    } else {
      Error err = f.direct->tx(Context::background(), [&](quorl::store::Tx& tx) -> Error {
        auto newest = tx.latestTS(conv);
        if (!newest) return newest.error();
        return tx.setReadTS(conv, *newest).error();
      });
      if (err) die("mark read", err);
    }
    state.PauseTiming();
    if (f.unread(conv) != 0) state.SkipWithError("the conversation is still unread");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MarkRead10k)
    ->ArgName("interface")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
