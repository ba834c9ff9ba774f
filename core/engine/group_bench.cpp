// One text into a group of 49 other members with two devices each (98 devices), on the scripted server with
// every device's store in memory, each beside a reference run in the same loop (vs_ref: ours over it):
//
//   GroupText            our send: the text encrypted once under the sender key and one GroupSend, the key
//                        already distributed; reference: the same text sent pairwise to the same 98 devices
//   GroupRedistribution  a send right after the device set changed (the key is no longer current): a new key
//                        fanned out pairwise to the 98 devices, then the GroupSend; reference: the pairwise text
#include <benchmark/benchmark.h>

#include "core/engine/engine_testing.h"

namespace quorl::engine {
namespace {

using Clock = std::chrono::steady_clock;
using test::bg;
using test::Dev;
using test::t0;

constexpr int kOthers = 49;

double millisSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Group {
  FakeHub hub;
  std::unique_ptr<Dev> alice;
  std::vector<std::unique_ptr<Dev>> devices;
  std::vector<std::string> members;
  std::string id;

  bool build() {
    alice = std::make_unique<Dev>(hub, newAccount("alice"), t0());
    for (int i = 0; i < kOthers; ++i) {
      auto acct = newAccount("member" + std::to_string(100 + i));
      members.push_back(acct.Username);
      devices.push_back(std::make_unique<Dev>(hub, acct, t0()));
      devices.push_back(std::make_unique<Dev>(hub, sameAccount(acct), t0()));
    }
    auto conv = alice->eng->CreateGroup(bg(), "Bench", members);
    if (!conv) return false;
    id = conv->id;
    alice->peer().flush(bg());  // the state, which also starts the 98 sessions
    return send() && alice->outboxRows() == 0;
  }

  bool send() {
    auto m = alice->eng->SendText(bg(), id, "see you at the station at nine");
    if (!m) return false;
    alice->peer().takeFlushRequest();
    alice->peer().flush(bg());
    return alice->outboxRows() == 0;
  }

  bool pairwise() {
    content::Content c;
    c.mutable_text()->set_body("see you at the station at nine");
    c.set_conv_id(id);
    return !alice->peer().sendFanout(bg(), alice->peer().newMsgID(), members, bytes(c.SerializeAsString()));
  }

  bool staleKey() {
    Error err = alice->db->tx(bg(), [&](store::Tx& t) -> Error {
      auto own = t.ownSenderKey(id);
      if (!own) return own.error();
      return t.putOwnSenderKey(id, own->state.span(), "");
    });
    return !err;
  }

  // The delivered envelopes are not read here; they only take memory.
  void drop() {
    std::lock_guard lk(hub.mu_);
    for (auto& [user, acct] : hub.accounts)
      for (auto& [dev, d] : acct.devices) d.queue.clear();
  }
};

void run(benchmark::State& state, bool redistribute) {
  Group g;
  if (!g.build()) {
    state.SkipWithError("set-up failed");
    return;
  }
  double ours = 0, ref = 0;
  for (auto _ : state) {
    if (redistribute && !g.staleKey()) {
      state.SkipWithError("key not stored");
      return;
    }
    auto start = Clock::now();
    const bool sent = g.send();
    ours += millisSince(start);
    start = Clock::now();
    const bool fanned = g.pairwise();
    ref += millisSince(start);
    g.drop();
    if (!sent || !fanned) {
      state.SkipWithError("send failed");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["ref_ms"] = ref / n;
  state.counters["vs_ref"] = ours / ref;
}

void BM_GroupText(benchmark::State& state) { run(state, false); }
void BM_GroupRedistribution(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_GroupText)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GroupRedistribution)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorl::engine
