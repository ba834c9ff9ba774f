// Texts from one client to another through the stand-in server on loopback: throughput and the delay from
// queueing a text to its MessageAdded event at the receiver, beside the stand-in's own delivery rate measured
// with bare connections in the same run, and the parts of one message's cost (ratchet, store commit).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>

#include "core/cryptox/cryptox.h"
#include "core/engine/engine_harness.h"
#include "core/engine/engine_testing.h"
#include "core/session/ratchet.h"
#include "core/session/session_testing.h"

namespace quorl::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTexts = 200;

struct Pair {
  TempDir serverDir{false}, dataDir{false};
  std::unique_ptr<testserver::Server> srv;
  std::unique_ptr<harness::Client> alice, bob;
  std::mutex mu;
  std::map<std::string, Clock::time_point> arrived;  // text -> when bob's event came

  bool start() {
    testserver::Options o;
    o.dataDir = serverDir.path();
    o.log = base::Logger([](std::string_view) {}, base::Level::Error);
    auto s = testserver::Server::start(std::move(o));
    if (!s) return false;
    srv = std::move(*s);
    alice = std::make_unique<harness::Client>(*srv, dataDir.path() / "alice");
    bob = std::make_unique<harness::Client>(*srv, dataDir.path() / "bob");
    if (alice->setUp(newAccount("alice"), true) || bob->setUp(newAccount("bob"), true)) return false;
    bob->onEvent = [this](const apipb::Event& e) {
      if (!e.has_message_added()) return;
      std::lock_guard lk(mu);
      arrived.emplace(e.message_added().message().text(), Clock::now());
    };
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

// Alice queues kTexts texts as fast as the engine takes the commands; bob receives them all.
void BM_TextsThroughStandIn(benchmark::State& state) {
  Pair p;
  if (!p.start()) {
    state.SkipWithError("cannot start the stand-in and the clients");
    return;
  }
  int round = 0;
  std::vector<double> delays;
  for (auto _ : state) {
    std::map<std::string, Clock::time_point> queued;
    const auto t0 = Clock::now();
    for (int i = 0; i < kTexts; ++i) {
      std::string text = "r" + std::to_string(round) + "-" + std::to_string(i);
      queued[text] = Clock::now();
      if (!p.alice->sendText("bob", text)) {
        state.SkipWithError("send failed");
        return;
      }
    }
    const std::string last = "r" + std::to_string(round) + "-" + std::to_string(kTexts - 1);
    for (int waited = 0; waited < 600; ++waited) {
      {
        std::lock_guard lk(p.mu);
        size_t have = 0;
        for (const auto& [text, at] : queued) have += p.arrived.count(text);
        if (have == queued.size()) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::lock_guard lk(p.mu);
    for (const auto& [text, at] : queued) {
      auto it = p.arrived.find(text);
      if (it == p.arrived.end()) {
        state.SkipWithError("not every text arrived");
        return;
      }
      delays.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
    }
    state.counters["texts_per_s"] = kTexts / secs;
    ++round;
  }
  state.counters["p50_ms"] = percentile(delays, 0.50);
  state.counters["p99_ms"] = percentile(delays, 0.99);
  state.SetItemsProcessed(static_cast<int64_t>(round) * kTexts);
}
BENCHMARK(BM_TextsThroughStandIn)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A device registered directly on a bare connection, for the stand-in's own rate.
struct BareDevice {
  identity::Identity account;
  identity::Device device = identity::NewDevice();
  std::shared_ptr<transport::Conn> conn;

  Error connect(testserver::Server& srv, bool registering) {
    Context ctx = Context::background().withTimeout(15s);
    transport::DialOptions o;
    o.PinSHA256 = srv.fingerprint();
    auto c = transport::Dial(ctx, srv.url(), o);
    if (!c) return c.error();
    conn = *c;
    if (registering) {
      auto spkKey = cryptox::NewX25519();
      wire::SignedPreKey spk;
      spk.set_spk_id(1);
      spk.set_pub(str(spkKey.publicKey()));
      spk.set_sig(str(device.SignSPK(1, spkKey.publicKey())));
      SelfInfo self;
      self.Username = account.Username;
      self.IKSignPub = account.Public();
      self.KDFVersion = account.Profile.Version;
      self.Record = device.Record(account);
      self.Device.ID = device.ID;
      if (Error e = RegisterAccount(ctx, *conn, srv.serverId(), account, spk, self, {})) return e;
      (void)conn->Close();
      return connect(srv, false);
    }
    return transport::Authenticate(ctx, *conn, srv.serverId(), account.Username, device.ID, device.Key,
                                   std::chrono::system_clock::now());
  }
};

// The same number of sends of one text-sized ciphertext, without crypto or stores: what the server and the
// connections alone can carry.
void BM_StandInDeliveryLimit(benchmark::State& state) {
  TempDir dir{false};
  testserver::Options o;
  o.dataDir = dir.path();
  o.log = base::Logger([](std::string_view) {}, base::Level::Error);
  auto srv = testserver::Server::start(std::move(o));
  if (!srv) {
    state.SkipWithError("cannot start the stand-in");
    return;
  }
  BareDevice a{newAccount("alice"), identity::NewDevice(), nullptr};
  BareDevice b{newAccount("bob"), identity::NewDevice(), nullptr};
  if (a.connect(**srv, true) || b.connect(**srv, true)) {
    state.SkipWithError("cannot connect");
    return;
  }
  const std::string ciphertext(400, 'c');  // about the size of a short padded text with its headers
  int round = 0;
  for (auto _ : state) {
    Context ctx = Context::background().withTimeout(60s);
    std::thread reader([&] {
      for (int i = 0; i < kTexts; ++i) {
        auto push = b.conn->NextPush(ctx);
        if (!push) return;
        wire::Request ack;
        ack.mutable_ack()->add_msg_ids(push->deliver().msg_id());
        (void)b.conn->Do(ctx, ack);
      }
    });
    const auto t0 = Clock::now();
    for (int i = 0; i < kTexts; ++i) {
      wire::Request req;
      auto* send = req.mutable_send();
      send->set_msg_id("m" + std::to_string(round) + "-" + std::to_string(i));
      send->add_recipients("bob");
      auto* t = send->add_targets();
      t->set_username("bob");
      t->set_device_id(b.device.ID);
      t->set_type(wire::ENVELOPE_RATCHET);
      t->set_ciphertext(ciphertext);
      if (!transport::Check(a.conn->Do(ctx, req))) {
        state.SkipWithError("send failed");
        reader.join();
        return;
      }
    }
    reader.join();
    state.counters["texts_per_s"] = kTexts / std::chrono::duration<double>(Clock::now() - t0).count();
    ++round;
  }
  state.SetItemsProcessed(static_cast<int64_t>(round) * kTexts);
}
BENCHMARK(BM_StandInDeliveryLimit)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The crypto of one text: encrypt on one side, decrypt on the other (with the state's JSON round trips the
// engine makes for each message).
void BM_RatchetPerText(benchmark::State& state) {
  session::testing::Pair p;
  if (!session::testing::setUp(p)) {
    state.SkipWithError("no session");
    return;
  }
  auto padded = padWithMsgID(base::bytesOf(std::string(60, 't')), "01890a5d-ac96-774b-bcce-b302099a8057");
  for (auto _ : state) {
    auto a = session::Unmarshal(p.a.Marshal().span());
    auto msg = a->Encrypt(padded.span());
    p.a = std::move(*a);
    auto b = session::Unmarshal(p.b.Marshal().span());
    auto plain = b->Decrypt(&*msg, std::chrono::system_clock::now());
    benchmark::DoNotOptimize(plain);
    p.b = std::move(*b);
    // Keep both sides sending so the ratchet steps as in a conversation.
    std::swap(p.a, p.b);
  }
}
BENCHMARK(BM_RatchetPerText);

// One store transaction of the kind each received text commits, on disk.
void BM_StoreCommitPerText(benchmark::State& state) {
  TempDir dir{false};
  auto st = store::Store::open(dir.path() / "db.sqlite", testDBKey().span());
  if (!st) {
    state.SkipWithError("no store");
    return;
  }
  int i = 0;
  (void)st->tx(Context::background(), [](store::Tx& t) {
    store::Conversation c;
    c.id = "alice";
    c.kind = 1;
    c.title = "alice";
    return t.upsertConversation(c);
  });
  for (auto _ : state) {
    Error err = st->tx(Context::background(), [&](store::Tx& t) -> Error {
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
    if (err) state.SkipWithError(err.text().c_str());
    ++i;
  }
}
BENCHMARK(BM_StoreCommitPerText)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorl::engine
