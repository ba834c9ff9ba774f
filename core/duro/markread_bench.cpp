// Marking a conversation of 10,000 unread messages read, beside a reference run alternately in the same loop
// (ours_p50_ms, ref_p50_ms and, last, vs_ref: ours over the reference):
//
//   ours       quorl_call of MarkRead, end to end: the command in, the engine job, its one transaction (the
//              candidates read, the mark moved and the unread count redone, a read mark for the own devices
//              and 20 receipts of 500 ids queued), the result out
//   reference  the same work straight in the database, in one transaction: the mark moved with its unread
//              count redone, the unread messages read to learn whose they are, a read mark for the own devices
//              and 20 receipts of 500 ids queued as outbox items of the same form, the conversation read back;
//              what remains between the two is the interface: the command, the engine job and the event
//
// Every iteration marks two conversations of its own, one each way, all filled beforehand, so each one starts
// from 10,000 unread messages.

#include <benchmark/benchmark.h>

#include <algorithm>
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
#include "core/engine/internal.h"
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

// Queues one content as an outbox item, as the engine does: the serialised content inside the item's JSON.
Error queueItem(quorl::store::Tx& tx, const quorl::content::v1::Content& c, std::vector<std::string> recipients,
                int& n) {
  quorl::engine::OutboxItem item;
  item.recipients = std::move(recipients);
  char id[40];
  std::snprintf(id, sizeof id, "0190a1b2-c3d4-7e5f-8a9b-%012d", n++);  // the length of a message id
  item.msgId = id;
  const std::string bytes = c.SerializeAsString();
  item.content = quorl::base::SecretBytes(quorl::base::bytesOf(bytes));
  auto json = quorl::engine::marshalItem(item);
  if (!json) return json.error();
  return tx.enqueueOutbox(json->span()).error();
}

// The work of marking a conversation read, done by hand in the caller's transaction.
Error markReadByHand(quorl::store::Tx& tx, const std::string& conv, int& n) {
  constexpr int kReceiptIds = 500;
  auto before = tx.getConversation(conv);
  if (!before) return before.error();
  auto newest = tx.newestIncomingTS(conv);
  if (!newest) return newest.error();
  auto unread = tx.unreadIncoming(conv, before->readTs);
  if (!unread) return unread.error();
  if (auto changed = tx.setReadTS(conv, *newest); !changed) return changed.error();
  quorl::content::v1::Content sync;
  sync.mutable_read_sync()->set_conv_id(conv);
  sync.mutable_read_sync()->set_read_ts(*newest);
  if (Error e = queueItem(tx, sync, {}, n)) return e;
  for (size_t from = 0; from < unread->size(); from += kReceiptIds) {
    quorl::content::v1::Content receipt;
    for (size_t i = from; i < std::min(unread->size(), from + kReceiptIds); ++i)
      receipt.mutable_receipt()->add_msg_ids((*unread)[i].id);
    if (Error e = queueItem(tx, receipt, {(*unread)[from].senderUser}, n)) return e;
  }
  return tx.getConversation(conv).error();
}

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

// Built at the first use and taken down at exit: the handle closes, then its 69 MB data directory goes.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_MarkRead10k(benchmark::State& state) {
  Fixture& f = fixture();
  int i = 0, queued = 0;
  quorl::duro::bench::measurePaired(
      state,
      [&] {
        v1::Command cmd;
        cmd.mutable_mark_read()->set_conv_id(convName(true, i));
        v1::Result res = f.account.run(cmd);
        if (res.error() != v1::API_OK) die("mark read", Error::msg(res.error_message()));
      },
      [&] {
        Error err = f.account.direct->tx(Context::background(), [&](quorl::store::Tx& tx) -> Error {
          return markReadByHand(tx, convName(false, i), queued);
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
