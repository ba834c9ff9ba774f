// Texts from one client to another through the stand-in server on loopback, each beside a reference run in
// the same loop, with the ratio to it in the last column (vs_ref):
//
//   TextOneAtATime     one text queued -> its MessageAdded event at the receiver, the next only after it came;
//                      reference: the stand-in relaying one envelope between bare connections plus the three
//                      commits on a text's way (queued and encrypted at the sender, stored at the receiver), on
//                      the same file system
//   TextBurst          200 texts queued at once until all came; reference: the stand-in's own delivery rate
//                      with bare connections (vs_ref: our time over its time)
//   RatchetPerText/*   the crypto of one text with the state's marshalling round trips the engine makes for
//                      each message, same chain and ratchet turn; reference: the same without the round trips
//   StoreCommitPerText one transaction of the kind each received text commits; reference: the same on a plain
//                      (unencrypted) file
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <map>

#include "core/cryptox/cryptox.h"
#include "core/engine/engine_harness.h"
#include "core/engine/engine_testing.h"
#include "core/session/ratchet.h"
#include "core/session/session_testing.h"
#include "core/store/testing.h"

namespace quorl::engine {
namespace {

using namespace std::chrono_literals;
using harness::BareDevice;
using harness::checked;
using Clock = std::chrono::steady_clock;

constexpr int kTexts = 200;

struct Pair {
  TempDir serverDir{false}, dataDir{false};
  std::unique_ptr<testserver::Server> srv;
  std::unique_ptr<harness::Client> alice, bob;
  std::mutex mu;
  std::condition_variable came;
  std::map<std::string, Clock::time_point> arrived;  // text -> when bob's event came

  bool start() {
    auto s = harness::quietServer(serverDir.path());
    if (!s) return false;
    srv = std::move(*s);
    alice = std::make_unique<harness::Client>(*srv, dataDir.path() / "alice");
    bob = std::make_unique<harness::Client>(*srv, dataDir.path() / "bob");
    if (alice->setUp(newAccount("alice"), true) || bob->setUp(newAccount("bob"), true)) return false;
    bob->setOnEvent([this](const apipb::Event& e) {
      if (!e.has_message_added()) return;
      {
        std::lock_guard lk(mu);
        arrived.emplace(e.message_added().message().text(), Clock::now());
      }
      came.notify_all();
    });
    if (alice->start() || bob->start()) return false;
    if (!alice->waitConnected() || !bob->waitConnected()) return false;
    return !alice->startDirect("bob");
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

// Two bare devices on the stand-in, for its own relaying: what the server and the connections alone cost.
struct BarePair {
  BareDevice a{newAccount("carol"), identity::NewDevice(), nullptr};
  BareDevice b{newAccount("dave"), identity::NewDevice(), nullptr};
  const std::string ciphertext = std::string(400, 'c');  // about the size of a short padded text with headers
  int sent = 0;

  bool connect(testserver::Server& srv) { return !a.connect(srv, true) && !b.connect(srv, true); }

  Error send(const Context& ctx) {
    wire::Request req;
    auto* send = req.mutable_send();
    send->set_msg_id("m" + std::to_string(sent++));
    send->add_recipients(b.account.Username);
    auto* t = send->add_targets();
    t->set_username(b.account.Username);
    t->set_device_id(b.device.ID);
    t->set_type(wire::ENVELOPE_RATCHET);
    t->set_ciphertext(ciphertext);
    return checked(a.conn->Do(ctx, req));
  }

  // Waits for the next delivery and acknowledges it.
  Error receive(const Context& ctx) {
    auto push = b.conn->NextPush(ctx);
    if (!push) return push.error();
    wire::Request ack;
    ack.mutable_ack()->add_msg_ids(push->deliver().msg_id());
    return checked(b.conn->Do(ctx, ack));
  }
};

// A store of the kind a client keeps, and the transaction a received text commits.
struct CommitStore {
  std::optional<store::Store> st;
  int i = 0;

  bool open(const std::filesystem::path& path, bool encrypted) {
    auto opened = encrypted ? store::Store::open(path, testDBKey().span()) : store::testing::openUnencrypted(path);
    if (!opened) return false;
    st.emplace(std::move(*opened));
    return !st->tx(Context::background(), [](store::Tx& t) {
      store::Conversation c;
      c.id = "alice";
      c.kind = store::ConvKind::Direct;
      c.title = "alice";
      return t.upsertConversation(c);
    });
  }

  Error commit() {
    ++i;
    return st->tx(Context::background(), [&](store::Tx& t) -> Error {
      if (auto seen = t.markSeen("alice:" + std::to_string(i)); !seen) return seen.error();
      store::Message m;
      m.id = std::to_string(i);
      m.convId = "alice";
      m.senderUser = "alice";
      m.sentTs = i;
      m.body = "hello there";
      if (auto ins = t.insertMessage(m); !ins) return ins.error();
      return t.bumpUnread("alice", i);
    });
  }
};

double millisSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One text at a time, beside the relay of one envelope and the commits on a text's way.
void BM_TextOneAtATime(benchmark::State& state) {
  constexpr int kCommitsOnTheWay = 3;  // queued and encrypted at the sender, stored at the receiver
  Pair p;
  BarePair bare;
  CommitStore commits;
  if (!p.start() || !bare.connect(*p.srv) || !commits.open(p.dataDir.path() / "commits.sqlite", true)) {
    state.SkipWithError("cannot start the stand-in and the clients");
    return;
  }
  std::vector<double> ours, ref;
  int n = 0;
  for (auto _ : state) {
    const std::string text = "one-" + std::to_string(n++);
    const auto t0 = Clock::now();
    if (!p.alice->sendText("bob", text)) {
      state.SkipWithError("send failed");
      return;
    }
    {
      std::unique_lock lk(p.mu);
      if (!p.came.wait_for(lk, 60s, [&] { return p.arrived.count(text) > 0; })) {
        state.SkipWithError("the text did not arrive");
        return;
      }
      ours.push_back(std::chrono::duration<double, std::milli>(p.arrived[text] - t0).count());
    }

    Context ctx = Context::background().withTimeout(60s);
    const auto r0 = Clock::now();
    Error err;
    for (int c = 0; c < kCommitsOnTheWay - 1 && !err; ++c) err = commits.commit();
    if (!err) err = bare.send(ctx);
    std::optional<wire::Push> push;
    if (!err) {
      auto got = bare.b.conn->NextPush(ctx);
      if (got)
        push = std::move(*got);
      else
        err = got.error();
    }
    if (!err) err = commits.commit();
    ref.push_back(millisSince(r0));
    if (!err) {
      wire::Request ack;
      ack.mutable_ack()->add_msg_ids(push->deliver().msg_id());
      err = checked(bare.b.conn->Do(ctx, ack));
    }
    if (err) {
      state.SkipWithError(err.text().c_str());
      return;
    }
  }
  state.counters["ours_p50_ms"] = percentile(ours, 0.50);
  state.counters["ours_p99_ms"] = percentile(ours, 0.99);
  state.counters["ref_p50_ms"] = percentile(ref, 0.50);
  state.counters["ref_p99_ms"] = percentile(ref, 0.99);
  state.counters["vs_ref"] = percentile(ours, 0.50) / percentile(ref, 0.50);
}
BENCHMARK(BM_TextOneAtATime)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// kTexts texts queued at once, beside the same number relayed between bare connections.
void BM_TextBurst(benchmark::State& state) {
  Pair p;
  BarePair bare;
  if (!p.start() || !bare.connect(*p.srv)) {
    state.SkipWithError("cannot start the stand-in and the clients");
    return;
  }
  int round = 0;
  double oursSecs = 0, refSecs = 0;
  std::vector<double> delays;
  for (auto _ : state) {
    std::map<std::string, Clock::time_point> queued;
    auto t0 = Clock::now();
    for (int i = 0; i < kTexts; ++i) {
      std::string text = "r" + std::to_string(round) + "-" + std::to_string(i);
      queued[text] = Clock::now();
      if (!p.alice->sendText("bob", text)) {
        state.SkipWithError("send failed");
        return;
      }
    }
    {
      std::unique_lock lk(p.mu);
      const bool all = p.came.wait_for(lk, 120s, [&] {
        return std::all_of(queued.begin(), queued.end(), [&](const auto& q) { return p.arrived.count(q.first) > 0; });
      });
      if (!all) {
        state.SkipWithError("not every text arrived");
        return;
      }
      oursSecs += std::chrono::duration<double>(Clock::now() - t0).count();
      for (const auto& [text, at] : queued) {
        delays.push_back(std::chrono::duration<double, std::milli>(p.arrived[text] - at).count());
      }
    }

    Context ctx = Context::background().withTimeout(120s);
    t0 = Clock::now();
    Error readErr;
    std::thread reader([&] {
      for (int i = 0; i < kTexts && !readErr; ++i) readErr = bare.receive(ctx);
    });
    Error sendErr;
    for (int i = 0; i < kTexts && !sendErr; ++i) sendErr = bare.send(ctx);
    reader.join();
    refSecs += std::chrono::duration<double>(Clock::now() - t0).count();
    if (sendErr || readErr) {
      state.SkipWithError("bare relay failed");
      return;
    }
    ++round;
  }
  state.counters["ours_texts_per_s"] = round * kTexts / oursSecs;
  state.counters["ours_p50_ms"] = percentile(delays, 0.50);
  state.counters["ours_p99_ms"] = percentile(delays, 0.99);
  state.counters["ref_texts_per_s"] = round * kTexts / refSecs;
  state.counters["vs_ref"] = oursSecs / refSecs;
}
BENCHMARK(BM_TextBurst)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The crypto of one text: encrypt on one side, decrypt on the other, with the state's JSON round trips the
// engine makes for each message; beside the same on the states kept in memory.
void BM_RatchetPerText(benchmark::State& state) {
  const bool turn = state.range(0) != 0;
  session::testing::Pair ours, ref;
  if (!session::testing::setUp(ours) || !session::testing::setUp(ref)) {
    state.SkipWithError("no session");
    return;
  }
  auto padded = padWithMsgID(base::bytesOf(std::string(60, 't')), "01890a5d-ac96-774b-bcce-b302099a8057");
  double oursUs = 0, refUs = 0;
  for (auto _ : state) {
    double t0 = cpuMicros();
    auto a = session::Unmarshal(ours.a.Marshal().span());
    auto msg = a->Encrypt(padded.span());
    ours.a = std::move(*a);
    auto b = session::Unmarshal(ours.b.Marshal().span());
    auto plain = b->Decrypt(&*msg, std::chrono::system_clock::now());
    benchmark::DoNotOptimize(plain);
    ours.b = std::move(*b);
    if (turn) std::swap(ours.a, ours.b);  // the other side answers: each message turns the ratchet
    double t1 = cpuMicros();
    auto refMsg = ref.a.Encrypt(padded.span());
    auto refPlain = ref.b.Decrypt(&*refMsg, std::chrono::system_clock::now());
    benchmark::DoNotOptimize(refPlain);
    if (turn) std::swap(ref.a, ref.b);
    double t2 = cpuMicros();
    if (!plain || !refPlain) {
      state.SkipWithError("decrypt failed");
      return;
    }
    oursUs += t1 - t0;
    refUs += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = oursUs / n;
  state.counters["ref_us"] = refUs / n;
  state.counters["vs_ref"] = oursUs / refUs;
  state.SetLabel(turn ? "ratchet turn" : "same chain");
}
BENCHMARK(BM_RatchetPerText)->ArgName("turn")->Arg(0)->Arg(1);

// One store transaction of the kind each received text commits, on disk, encrypted and plain alternately.
void BM_StoreCommitPerText(benchmark::State& state) {
  TempDir dir{false};
  CommitStore enc, plain;
  if (!enc.open(dir.path() / "enc.sqlite", true) || !plain.open(dir.path() / "plain.sqlite", false)) {
    state.SkipWithError("no store");
    return;
  }
  std::vector<double> ours, ref;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Error err = enc.commit();
    ours.push_back(millisSince(t0));
    t0 = Clock::now();
    if (!err) err = plain.commit();
    ref.push_back(millisSince(t0));
    if (err) {
      state.SkipWithError(err.text().c_str());
      return;
    }
  }
  state.counters["ours_p50_ms"] = percentile(ours, 0.50);
  state.counters["ref_p50_ms"] = percentile(ref, 0.50);
  state.counters["vs_ref"] = percentile(ours, 0.50) / percentile(ref, 0.50);
}
BENCHMARK(BM_StoreCommitPerText)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorl::engine
