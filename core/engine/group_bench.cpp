// One text into a group of 49 other members with two devices each (98 devices), on the scripted server with
// every device's store in memory, each beside a reference run in the same loop (vs_ref: ours over it):
//
//   GroupText            our send: the text encrypted once under the sender key and one GroupSend, the key
//                        already distributed; reference: the same text sent pairwise to the same 98 devices
//   GroupRedistribution  a send right after the device set changed (the key is no longer current): a new key
//                        fanned out pairwise to the 98 devices, then the GroupSend; reference: the pairwise text
//   FarAheadBurst        what messages that lie far ahead of their key's chain cost the receiver: 200 of them,
//                        validly signed by a member whose key the receiver holds with a note of one message
//                        given up 99,989 steps ahead (a new one each run), each 99,990 steps ahead, bodies that
//                        do not open, interleaved with 200 of her ordinary texts, and a third person's text after the
//                        first 100 of those (200 envelopes ahead of it); reference (ref): the same texts without
//                        the 200 (100 ahead of the third one); and (same): 400 ordinary texts, the third one
//                        after 200 of them. *_ms: the receiver's engine from the first arrival until all are
//                        handled; third*_ms: until the third person's text is shown. Median, lowest and highest
//                        of five runs after a warm-up, each beside its references in the same loop
#include <benchmark/benchmark.h>

#include <algorithm>

#include "core/engine/engine_testing.h"
#include "core/group/senderkey.h"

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

constexpr int kFar = 200;
constexpr uint32_t kFarGap = 99'990;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

struct Runs {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  std::vector<double> measured() const { return v.size() > 1 ? std::vector<double>(v.begin() + 1, v.end()) : v; }
  void report(benchmark::State& state, const std::string& name) const {
    state.counters[name + "_ms"] = percentile(measured(), 0.5);
    state.counters[name + "_lo"] = percentile(measured(), 0.0);
    state.counters[name + "_hi"] = percentile(measured(), 1.0);
  }
  double median() const { return percentile(measured(), 0.5); }
};

struct Burst {
  FakeHub hub;
  Dev bob{hub, newAccount("bob"), t0()};
  Dev alice{hub, newAccount("alice"), t0()};
  Dev carol{hub, newAccount("carol"), t0()};
  std::string id;
  int round = 0;
  std::optional<Clock::time_point> thirdShown;

  bool build() {
    id = alice.createGroup("Burst", {"bob"});
    alice.send(id, "hello");
    alice.peer().flush(bg());
    carol.startDirect("bob");
    carol.send("bob", "hi");
    carol.peer().flush(bg());
    bob.deliver();
    if (bob.messages(id).size() != 1 || bob.messages("carol").size() != 1) return false;
    bob.onEvent = [this](const apipb::Event& e) {
      if (e.has_message_added() && e.message_added().message().sender() == "carol") thirdShown = Clock::now();
    };
    return true;
  }

  group::SenderKey aliceKey() {
    group::SenderKey out;
    alice.inTx([&](store::Tx& t) -> Error {
      auto key = test::storedOwnKey(t, id);
      if (!key) return key.error();
      out = std::move(*key);
      return Error();
    });
    return out;
  }

  // The round's envelopes for bob: `n` texts of alice's, with as many messages far ahead of her chain between
  // them when `far`, and carol's text after the first half of them.
  std::vector<wire::Envelope> queue(bool far, int n) {
    const std::string r = std::to_string(round++);
    group::SenderKey own = aliceKey();
    const uint32_t ahead = own.Iteration + kFarGap;
    if (far) {
      // One message of alice's that bob gave up unread, just short of the gap, as at the end of its wait.
      Error err = bob.db->tx(bg(), [&](store::Tx& t) {
        return t.noteKeyExpiry(store::SenderKeyRef{id, "alice", alice.id, own.KeyID}, ahead - 1,
                               bob.clock->wallNow().time_since_epoch() / std::chrono::milliseconds(1));
      });
      if (err) return {};
    }
    for (int i = 0; i < n; ++i) alice.send(id, "text " + r + "-" + std::to_string(i));
    alice.peer().flush(bg());
    std::vector<wire::Envelope> texts = hub.take("bob", bob.id);
    carol.send("bob", "during " + r);
    carol.peer().flush(bg());
    std::vector<wire::Envelope> third = hub.take("bob", bob.id);
    if (texts.size() != static_cast<size_t>(n) || third.size() != 1) return {};

    std::vector<content::SenderKeyMessage> farAhead;
    if (far) farAhead = test::unopenable(own, "alice", alice.id, ahead, n);
    std::vector<wire::Envelope> out;
    for (int i = 0; i < n; ++i) {
      if (i == n / 2) out.push_back(third[0]);
      if (far) {
        wire::Envelope env = texts[static_cast<size_t>(i)];
        env.set_msg_id("far-" + r + "-" + std::to_string(i));
        env.set_ciphertext(farAhead[static_cast<size_t>(i)].SerializeAsString());
        out.push_back(std::move(env));
      }
      out.push_back(texts[static_cast<size_t>(i)]);
    }
    own.Wipe();
    return out;
  }

  // Bob's engine time for the envelopes, and when carol's text was shown, from their first arrival.
  std::pair<double, double> take(const std::vector<wire::Envelope>& envs) {
    thirdShown.reset();
    const auto start = Clock::now();
    bob.arrive(envs);
    const double all = millisSince(start);
    bob.take();
    return {all, thirdShown ? std::chrono::duration<double, std::milli>(*thirdShown - start).count() : -1};
  }
};

void BM_FarAheadBurst(benchmark::State& state) {
  Burst b;
  if (!b.build()) {
    state.SkipWithError("set-up failed");
    return;
  }
  Runs ours, ref, same, third, thirdRef, thirdSame;
  uint64_t steps = 0;
  for (auto _ : state) {
    auto withFar = b.queue(true, kFar);
    auto without = b.queue(false, kFar);
    auto twice = b.queue(false, 2 * kFar);
    if (withFar.size() != static_cast<size_t>(2 * kFar + 1) || without.size() != static_cast<size_t>(kFar + 1) ||
        twice.size() != static_cast<size_t>(2 * kFar + 1)) {
      state.SkipWithError("the texts were not queued");
      return;
    }
    const uint64_t before = group::ChainStepsTaken();
    auto [all, shown] = b.take(withFar);
    steps += group::ChainStepsTaken() - before;
    auto [allRef, shownRef] = b.take(without);
    auto [allSame, shownSame] = b.take(twice);
    if (shown < 0 || shownRef < 0 || shownSame < 0) {
      state.SkipWithError("the third person's text was not shown");
      return;
    }
    ours.add(all);
    ref.add(allRef);
    same.add(allSame);
    third.add(shown);
    thirdRef.add(shownRef);
    thirdSame.add(shownSame);
  }
  ours.report(state, "ours");
  ref.report(state, "ref");
  same.report(state, "same");
  third.report(state, "third");
  thirdRef.report(state, "third_ref");
  thirdSame.report(state, "third_same");
  state.counters["vs_ref"] = ours.median() / ref.median();
  state.counters["vs_same"] = ours.median() / same.median();
  state.counters["third_vs_ref"] = third.median() / thirdRef.median();
  state.counters["third_vs_same"] = third.median() / thirdSame.median();
  state.counters["steps_per_run"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FarAheadBurst)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GroupText(benchmark::State& state) { run(state, false); }
void BM_GroupRedistribution(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_GroupText)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GroupRedistribution)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorl::engine
