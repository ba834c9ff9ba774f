// History transfer between two devices of one account through the stand-in server on loopback, beside the
// same number of ordinary incoming texts in the same loop, with the ratio in the last column (vs_ref):
//
//   HistoryTransfer   10,000 stored messages of the first device, from its approval of the second until the
//                     second reports the history complete; reference: 10,000 texts sent by a contact to the
//                     second device, from the first queued until the last arrived. That pace is the sender's
//                     (one text after another through its outbox), not the receiver's intake: the receiver's
//                     own rate is engine_bench's Catchup/10000.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>

#include "core/engine/engine_harness.h"
#include "core/engine/engine_testing.h"

namespace quorl::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 10'000;

Error storeMessages(harness::Client& c, int n) {
  return c.run([&](const Context& ctx) {
    return c.engine().store().tx(ctx, [&](store::Tx& t) -> Error {
      store::Conversation conv;
      conv.id = "bob";
      conv.title = "bob";
      if (Error e = t.upsertConversation(conv)) return e;
      for (int i = 0; i < n; ++i) {
        store::Message m;
        m.id = "h" + std::to_string(1'000'000 + i);
        m.convId = "bob";
        m.senderUser = i % 2 ? "bob" : c.username();
        m.mine = i % 2 == 0;
        m.sentTs = 1'600'000'000'000 + i;
        m.body = "a stored message of ordinary length, number " + std::to_string(i);
        if (auto ok = t.insertMessage(m); !ok) return ok.error();
      }
      return Error();
    });
  });
}

void BM_HistoryTransfer(benchmark::State& state) {
  double oursSecs = 0, refSecs = 0;
  int rounds = 0;
  for (auto _ : state) {
    TempDir serverDir{false}, dataDir{false};
    auto srv = harness::quietServer(serverDir.path());
    if (!srv) {
      state.SkipWithError("cannot start the stand-in");
      return;
    }
    auto acct = newAccount("alice");
    harness::Client first(**srv, dataDir.path() / "alice1"), second(**srv, dataDir.path() / "alice2"),
        bob(**srv, dataDir.path() / "bob");
    if (first.setUp(acct, true) || bob.setUp(newAccount("bob"), true) || first.start() || bob.start() ||
        !first.waitConnected() || !bob.waitConnected() || storeMessages(first, kMessages) ||
        second.setUp(sameAccount(acct), false)) {
      state.SkipWithError("cannot set up the devices");
      return;
    }
    std::atomic<int> texts{0};
    second.setOnEvent([&](const apipb::Event& e) {
      if (e.has_message_added() && !e.message_added().message().mine()) ++texts;
    });
    if (second.start() || !second.waitConnected()) {
      state.SkipWithError("cannot start the second device");
      return;
    }
    auto code = std::optional<std::string>();
    Error err = second.run([&](const Context& ctx) -> Error {
      auto s = second.engine().GetSecurity(ctx, "");
      if (!s) return s.error();
      code = s->device_fingerprint();
      return Error();
    });
    if (err) {
      state.SkipWithError("no device code");
      return;
    }
    auto t0 = Clock::now();
    err = first.run([&](const Context& ctx) { return first.engine().ApproveHistory(ctx, second.deviceId(), *code); });
    const bool done =
        !err && second.waitEvent(
                    [](const apipb::Event& e) { return e.has_history_sync() && e.history_sync().complete(); }, 600s);
    if (!done) {
      state.SkipWithError("the history did not complete");
      return;
    }
    oursSecs += std::chrono::duration<double>(Clock::now() - t0).count();

    if (bob.startDirect("alice")) {
      state.SkipWithError("no chat with alice");
      return;
    }
    t0 = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      if (!bob.sendText("alice", "an incoming text of ordinary length, number " + std::to_string(i))) {
        state.SkipWithError("send failed");
        return;
      }
    }
    const bool all = second.waitEvent([&](const apipb::Event&) { return texts.load() >= kMessages; }, 900s);
    if (!all) {
      state.SkipWithError("not every text arrived");
      return;
    }
    refSecs += std::chrono::duration<double>(Clock::now() - t0).count();
    ++rounds;
  }
  state.counters["history_msgs_per_s"] = rounds * kMessages / oursSecs;
  state.counters["ref_msgs_per_s"] = rounds * kMessages / refSecs;
  state.counters["vs_ref"] = oursSecs / refSecs;
}
BENCHMARK(BM_HistoryTransfer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorl::engine
