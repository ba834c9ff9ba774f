// Marking a conversation of 10,000 unread messages read, beside a reference run alternately in the same loop
// (ours_p50_ms, ref_p50_ms and, last, vs_ref: ours over the reference):
//
//   ours       quorl_call of MarkRead, end to end: the command in, the engine job, its one transaction (the
//              candidates read, the mark moved and the unread count redone, a read mark for the own devices
//              and 20 receipts of 500 ids queued), the result out
//   reference  the same mark moved straight in the database: the newest time read and the mark set, with its
//              unread count redone, in one transaction
//
// Every iteration marks two conversations of its own, one each way, all filled beforehand, so each one starts
// from 10,000 unread messages.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "api/v1/api.pb.h"
#include "core/base/context.h"
#include "core/base/tempdir.h"
#include "core/duro/bench_account.h"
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

using quorl::duro::bench::die;

std::string convName(bool viaInterface, int i) { return (viaInterface ? "via" : "direct") + std::to_string(i); }

// kIterations conversations of kUnread unread messages for each variant.
Error fillUnread(quorl::store::Tx& tx) {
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
        m.serverTs = m.sentTs;
        m.body = "a message of ordinary length, about as long as people write them";
        auto ok = tx.insertMessage(m);
        if (!ok) return ok.error();
        if (Error e = tx.bumpUnread(c.id, m.serverTs)) return e;
      }
    }
  }
  return {};
}

// A registered account with one conversation of 10,000 unread messages per iteration of each variant, unlocked
// through the exported functions; the reference writes through a connection of its own to the same file.
struct Fixture {
  quorl::base::TempDir dir{"quorl-markread-bench", fs::temp_directory_path()};
  quorl::duro::bench::Account account{dir.path() / "account", kPassword, fillUnread};

  // The conversation's unread count as stored now.
  int64_t unread(const std::string& conv) {
    int64_t n = -1;
    Error err = account.direct->tx(Context::background(), [&](quorl::store::Tx& tx) -> Error {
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
  int i = 0;
  quorl::duro::bench::measurePaired(
      state,
      [&] {
        v1::Command cmd;
        cmd.mutable_mark_read()->set_conv_id(convName(true, i));
        v1::Result res = f.account.run(cmd);
        if (res.error() != v1::API_OK) die("mark read", Error::msg(res.error_message()));
      },
      [&] {
        const std::string conv = convName(false, i);
        Error err = f.account.direct->tx(Context::background(), [&](quorl::store::Tx& tx) -> Error {
          auto newest = tx.newestIncomingTS(conv);
          if (!newest) return newest.error();
          return tx.setReadTS(conv, *newest).error();
        });
        if (err) die("mark read", err);
        ++i;
      });
  for (int j = 0; j < i; ++j) {
    for (bool via : {true, false}) {
      if (f.unread(convName(via, j)) != 0) state.SkipWithError("a conversation is still unread");
    }
  }
}
BENCHMARK(BM_MarkRead10k)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
