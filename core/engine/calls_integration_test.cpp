// Calls over the stand-in server and its forwarding unit, with the real media session on loopback: who hears
// whom (the voice that was sent, measured by correlation), key rotation when people leave, calls through a
// SOCKS5 proxy over ICE-TCP, a reconnection in the middle of a call, and what a stranger's signals cannot do.

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "core/call/audio/port.h"
#include "core/call/keyring.h"
#include "core/call/media_testing.h"
#include "core/call/sframe/sframe.h"
#include "core/engine/calls.h"
#include "core/engine/engine_harness.h"
#include "core/netx/microsocks_fixture.h"
#include "testserver/speech_testing.h"

namespace quorl::engine {
namespace {

using namespace std::chrono_literals;
using harness::Client;
using testserver::match;
using testserver::speech;

// The real media session, narrowed to loopback, remembering every key it was given.
class RecordingMedia : public CallMedia {
 public:
  explicit RecordingMedia(std::shared_ptr<CallMedia> real) : real_(std::move(real)) {}
  base::Result<std::string> Answer(const Context& ctx, std::string_view offer) override {
    return real_->Answer(ctx, offer);
  }
  base::Result<call::SendKey> Rotate(uint8_t index) override { return real_->Rotate(index); }
  base::Error InstallKey(uint8_t index, uint16_t gen, std::span<const uint8_t> key) override {
    {
      std::lock_guard lk(mu);
      given.push_back({index, gen, base::SecretBytes(key)});
    }
    return real_->InstallKey(index, gen, key);
  }
  std::pair<uint16_t, bool> SendGeneration() const override { return real_->SendGeneration(); }
  void RemovePeer(uint8_t index) override { real_->RemovePeer(index); }
  call::MediaStats Stats() const override { return real_->Stats(); }
  void SetMuted(bool m) override { real_->SetMuted(m); }
  void Close() override { real_->Close(); }
  std::shared_ptr<audio::Endpoint> endpoint() override { return real_->endpoint(); }

  struct Given {
    uint8_t index;
    uint16_t generation;
    base::SecretBytes key;
  };
  std::mutex mu;
  std::vector<Given> given;

 private:
  std::shared_ptr<CallMedia> real_;
};

struct Person {
  identity::Identity account;
  std::unique_ptr<Client> client;
  std::shared_ptr<audio::Port> port = std::make_shared<audio::Port>();
  std::mutex mu;
  std::vector<std::shared_ptr<RecordingMedia>> medias;
  std::optional<netx::Proxy> proxy;

  std::shared_ptr<RecordingMedia> media() {
    std::lock_guard lk(mu);
    return medias.empty() ? nullptr : medias.back();
  }
};

class CallsOverStandIn : public harness::StandInTest {
 protected:
  std::map<std::string, std::unique_ptr<Person>> people;

  // A new account with its first device, or (with `of`) a further device of that person's account.
  Person& add(const std::string& name, Person* of = nullptr) {
    auto p = std::make_unique<Person>();
    if (of) {
      p->account = sameAccount(of->account);
      p->client = client(name);
      Error err = p->client->setUp(p->account, false);
      EXPECT_FALSE(err) << err.text();
    } else {
      p->account = identity::Identity{name, identity::ProfileTest, cryptox::NewEd25519()};
      p->client = registered(name, p->account);
    }
    Person* raw = p.get();
    p->client->adjustDeps = [raw](Deps& d) {
      d.Audio = raw->port;
      d.CallRingTimeout = 10min;  // a late joiner answers the ringing invite
      d.MediaProxy = [raw] { return raw->proxy; };
      d.NewMedia = [raw](call::MediaConfig cfg) -> Result<std::shared_ptr<CallMedia>> {
        call::MediaTestOptions t;
        t.loopbackOnly = true;
        auto m = realMedia([t](call::MediaConfig c) { return call::NewMedia(std::move(c), t); })(std::move(cfg));
        if (!m) return m.error();
        auto rec = std::make_shared<RecordingMedia>(*m);
        std::lock_guard lk(raw->mu);
        raw->medias.push_back(rec);
        return std::shared_ptr<CallMedia>(rec);
      };
    };
    auto& out = *p;
    people[name] = std::move(p);
    return out;
  }

  Person& at(const std::string& name) { return *people.at(name); }

  template <class T>
  Result<T> job(Person& p, const std::function<Result<T>(Engine&, const Context&)>& fn) {
    std::optional<Result<T>> out;
    Error err = p.client->run([&](const Context& ctx) -> Error {
      out = fn(p.client->engine(), ctx);
      return Error();
    });
    if (err) return err;
    return std::move(*out);
  }

  Result<apipb::CallInfo> startCall(Person& p, const std::string& conv) {
    return job<apipb::CallInfo>(p, [&](Engine& e, const Context& ctx) { return e.StartCall(ctx, conv); });
  }
  Result<apipb::CallInfo> accept(Person& p, const std::string& id) {
    return job<apipb::CallInfo>(p, [&](Engine& e, const Context& ctx) { return e.AcceptCall(ctx, id); });
  }
  Error hangup(Person& p, const std::string& id) {
    return p.client->run([&](const Context& ctx) { return p.client->engine().Hangup(ctx, id); });
  }
  Result<apipb::CallStatsResult> stats(Person& p, const std::string& id) {
    return job<apipb::CallStatsResult>(p, [&](Engine& e, const Context& ctx) { return e.CallStats(ctx, id); });
  }

  bool waitIncoming(Person& p, const std::string& id) {
    return p.client->waitEvent(
        [&](const apipb::Event& e) { return e.has_incoming_call() && e.incoming_call().call().call_id() == id; }, 30s);
  }
  bool waitState(Person& p, const std::string& id, apipb::CallState st, const std::string& reason = "") {
    return p.client->waitEvent(
        [&](const apipb::Event& e) {
          return e.has_call_state() && e.call_state().call().call_id() == id && e.call_state().call().state() == st &&
                 e.call_state().reason() == reason;
        },
        60s);
  }
  // Waits until the person decodes frames of every other one in the call: keys went round and media flows.
  bool waitHearsAll(Person& p, const std::string& id, size_t others) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto st = stats(p, id);
      if (st && static_cast<size_t>(st->peers_size()) == others) {
        bool all = true;
        for (const auto& peer : st->peers()) all = all && peer.frames_decoded() > 0;
        if (all) return true;
      }
      std::this_thread::sleep_for(50ms);  // polling the call's statistics; the frames come in real time
    }
    return false;
  }

  // Voices 1, 2, 4 and 7 are told apart from voice 99 (others, such as 3 and 99, resemble each other).
  // `from` speaks in real time while `to` plays out what arrives; what `to` played last must be `from`'s voice.
  void expectHears(Person& to, Person& from, unsigned voice) {
    const auto sent = speech(50, voice);
    const size_t frames = 150;  // the first second lets what `to` still held of earlier speakers play out
    std::vector<int16_t> played(frames * audio::kFrameSamples);
    std::vector<int16_t> discard(audio::kFrameSamples);
    auto next = std::chrono::steady_clock::now();
    for (size_t f = 0; f < frames; ++f) {
      from.port->Push(std::span<const int16_t>(sent).subspan((f % 50) * audio::kFrameSamples, audio::kFrameSamples));
      to.port->Pull(std::span<int16_t>(played).subspan(f * audio::kFrameSamples, audio::kFrameSamples));
      // Every other program plays out too, as its speaker does all the time, so none holds old audio.
      for (auto& [name, p] : people) {
        if (p.get() != &to) p->port->Pull(discard);
      }
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    std::vector<int16_t> tail(played.end() - 75 * long(audio::kFrameSamples), played.end());
    double same = match(tail, sent);
    double other = match(tail, speech(50, 99));
    EXPECT_GT(same, 0.4) << to.client->username() << " hears " << from.client->username();
    EXPECT_LT(other, same - 0.15) << to.client->username() << " hears " << from.client->username()
                                  << ": a voice that was not sent matches as well";
  }

  // Call signals from one person to another as the content its engine seals and sends, whatever its own calls.
  Error sendSignals(Person& from, const std::string& to, const std::vector<content::CallSignal>& sigs) {
    return from.client->run([&](const Context& ctx) -> Error {
      EngineTestPeer peer(from.client->engine());
      for (const auto& sig : sigs) {
        content::Content c;
        *c.mutable_call() = sig;
        c.set_sent_ts(base::unixMillis(std::chrono::system_clock::now()));
        if (Error e = peer.sendFanout(ctx, peer.newMsgID(), {to}, bytes(c.SerializeAsString()))) return e;
      }
      return Error();
    });
  }

  void startAll() {
    for (auto& [name, p] : people) {
      ASSERT_FALSE(p->client->start()) << name;
      ASSERT_TRUE(p->client->waitConnected()) << name;
    }
  }

  // A direct call from a that rings at b; its id, or empty.
  std::string ringing(Person& a, Person& b) {
    EXPECT_FALSE(a.client->startDirect(b.client->username()));
    auto info = startCall(a, b.client->username());
    EXPECT_TRUE(info) << info.error().text();
    if (!info) return "";
    EXPECT_TRUE(waitIncoming(b, info->call_id()));
    return info->call_id();
  }

  // A direct call from a to b, up to both sides active and hearing each other.
  std::string directCall(Person& a, Person& b) {
    const std::string id = ringing(a, b);
    if (id.empty()) return "";
    auto acc = accept(b, id);
    EXPECT_TRUE(acc) << acc.error().text();
    EXPECT_TRUE(waitState(a, id, apipb::CALL_ACTIVE));
    EXPECT_TRUE(waitState(b, id, apipb::CALL_ACTIVE));
    EXPECT_TRUE(waitHearsAll(a, id, 1));
    EXPECT_TRUE(waitHearsAll(b, id, 1));
    return id;
  }
};

TEST_F(CallsOverStandIn, DirectCallBothHearEachOtherAndHangUp) {
  auto& alice = add("alice");
  auto& bob = add("bob");
  ASSERT_NO_FATAL_FAILURE(startAll());
  const std::string id = directCall(alice, bob);
  ASSERT_FALSE(id.empty());
  expectHears(bob, alice, 1);
  expectHears(alice, bob, 2);
  ASSERT_FALSE(hangup(bob, id));
  EXPECT_TRUE(waitState(bob, id, apipb::CALL_ENDED, "hangup"));
  EXPECT_TRUE(waitState(alice, id, apipb::CALL_ENDED, "hangup"));
  auto* sfu = srv_->sfu();
  for (int i = 0; i < 200 && !sfu->rooms().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sfu->rooms().empty()) << "both left the room";
}

// A stranger who keeps inviting a device that rings already gets a handful of "busy" replies for all its
// invites: not one send per invite on the device's engine thread.
TEST_F(CallsOverStandIn, AFloodOfInvitesWhileRingingGetsAHandfulOfBusy) {
  auto& alice = add("alice");
  auto& bob = add("bob");
  auto& carol = add("carol");
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_FALSE(ringing(alice, bob).empty());

  // Every envelope carol receives from bob is counted as it arrives, once however often it is looked at.
  struct Seen {
    std::mutex mu;
    std::set<std::string> ids;
  };
  auto fromBob = std::make_shared<Seen>();
  ASSERT_FALSE(carol.client->run([&](const Context&) {
    EngineTestPeer(carol.client->engine()).setFailEnvelope([fromBob](const wire::Envelope& env) {
      std::lock_guard lk(fromBob->mu);
      if (env.from_user() == "bob") fromBob->ids.insert(env.msg_id());
      return Error();
    });
    return Error();
  }));
  constexpr int kInvites = 300;
  ASSERT_FALSE(carol.client->startDirect("bob"));
  std::vector<content::CallSignal> invites(kInvites);
  for (int i = 0; i < kInvites; ++i) {
    invites[i].set_call_id(uuidV4(std::array<uint8_t, 16>{7, static_cast<uint8_t>(i)}));
    invites[i].mutable_invite()->set_kind(wire::CALL_DIRECT);
  }
  ASSERT_FALSE(sendSignals(carol, "bob", invites));
  ASSERT_TRUE(carol.client->sendText("bob", "after the invites"));
  ASSERT_TRUE(bob.client->waitMessage("after the invites", 30s));
  // Bob's busy replies go out beside his engine thread, each made as its invite was handled, long before he
  // answers: once the bound's handful has come, his text comes after every busy there will be.
  auto fromBobSeen = [&] {
    std::lock_guard lk(fromBob->mu);
    return fromBob->ids.size();
  };
  for (int i = 0; i < 3000 && fromBobSeen() < kBusyReplies; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(bob.client->sendText("carol", "done"));
  ASSERT_TRUE(carol.client->waitMessage("done", 30s));
  std::lock_guard lk(fromBob->mu);
  EXPECT_EQ(fromBob->ids.size(), kBusyReplies + 1) << "the bound's busy replies and the text";
  size_t calls = 0;
  ASSERT_FALSE(bob.client->run([&](const Context&) {
    calls = EngineTestPeer(bob.client->engine()).calls().size();
    return Error();
  }));
  EXPECT_EQ(calls, 1u) << "only alice's call rings";
}

// A busy reply goes out at once, not behind the outbox, and once for each call: bob's file is still going up
// when carol calls him twice while alice's call rings, and carol hears "busy" both times.
TEST_F(CallsOverStandIn, ABusyReplyDoesNotWaitForAnUpload) {
  auto& alice = add("alice");
  auto& bob = add("bob");
  auto& carol = add("carol");
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_FALSE(bob.client->startDirect("alice"));
  ASSERT_FALSE(carol.client->startDirect("bob"));
  ASSERT_FALSE(ringing(alice, bob).empty());

  // The server leaves every upload's last step unanswered, as a long upload would: the file stays first in
  // bob's outbox for the rest of the test.
  srv_->swallowNext(wire::Request::kBlobFinish, 1000);
  const base::Bytes file(64 * 1024, 0x5a);
  ASSERT_FALSE(bob.client->run([&](const Context& ctx) {
    AttachmentSpec spec;
    spec.data = file;
    spec.fileName = "data.bin";
    return bob.client->engine().SendAttachment(ctx, "alice", spec).error();
  }));
  ASSERT_TRUE(srv_->awaitState([&] { return srv_->requestCount(wire::Request::kBlobFinish) > 0; }, 30s));

  // Carol tries again at once: the second call hears "busy" as well.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto call = startCall(carol, "bob");
    ASSERT_TRUE(call) << call.error().text();
    EXPECT_TRUE(waitState(carol, call->call_id(), apipb::CALL_ENDED, "busy"));
  }
}

// The server takes a busy reply in and never answers it: bob's engine goes on at once, and a text carol sends
// behind her invite shows without waiting out the request's deadline, on both of bob's devices, each of which
// rings and answers "busy" on its own.
TEST_F(CallsOverStandIn, ABusyReplyTheServerLeavesUnansweredHoldsBackNothing) {
  auto& alice = add("alice");
  auto& bob = add("bob");
  auto& carol = add("carol");
  auto& laptop = add("bob-laptop", &bob);
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_FALSE(carol.client->startDirect("bob"));
  const std::string ringingId = ringing(alice, bob);
  ASSERT_FALSE(ringingId.empty());
  ASSERT_TRUE(waitIncoming(laptop, ringingId));

  testserver::Fault unanswered;
  unanswered.kind = wire::Request::kSend;
  unanswered.action = testserver::Fault::Action::Swallow;
  unanswered.username = "bob";
  srv_->inject(unanswered);
  const uint64_t sends = srv_->requestCount(wire::Request::kSend);
  auto call = startCall(carol, "bob");
  ASSERT_TRUE(call) << call.error().text();
  // The server carries the reply out (carol hears "busy") and leaves bob waiting for its answer.
  EXPECT_TRUE(waitState(carol, call->call_id(), apipb::CALL_ENDED, "busy"));
  ASSERT_TRUE(srv_->awaitState([&] { return srv_->requestCount(wire::Request::kSend) >= sends + 2; }, 30s))
      << "carol's invite and bob's reply";

  const auto sentAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(carol.client->sendText("bob", "behind the invite"));
  for (Person* p : {&bob, &laptop}) {
    ASSERT_TRUE(p->client->waitMessage("behind the invite", 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - sentAt, 5s) << "the intake waited for the unanswered reply";
  }

  // Bob's engine stops, as at a lock, while the reply still waits for its answer: the wait ends with it.
  const auto stoppedAt = std::chrono::steady_clock::now();
  bob.client->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 5s);
}

// A stranger who learned a group call's id floods a participant with media keys for it: they are dropped at
// intake, so the key a member sent before its place in the room was known still waits, and is installed when
// the room lists the member.
TEST_F(CallsOverStandIn, AStrangersMediaKeysDoNotPushOutAMembersWaitingKey) {
  auto& bob = add("bob");
  auto& carol = add("carol");
  auto& dave = add("dave");  // not in the group
  ASSERT_NO_FATAL_FAILURE(startAll());
  auto conv = job<store::Conversation>(
      bob, [](Engine& e, const Context& ctx) { return e.CreateGroup(ctx, "team", {"carol"}); });
  ASSERT_TRUE(conv) << conv.error().text();
  ASSERT_TRUE(carol.client->waitEvent(
      [&](const apipb::Event& e) { return e.has_group_updated() && e.group_updated().group().group_id() == conv->id; },
      30s));
  auto info = startCall(bob, conv->id);
  ASSERT_TRUE(info) << info.error().text();
  const std::string id = info->call_id();
  ASSERT_TRUE(waitIncoming(carol, id));
  // Bob's first send key is made once the room lists him: from then on the next free place there is 1.
  for (int i = 0; i < 1000 && !(bob.media() && bob.media()->SendGeneration().second); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(bob.media() && bob.media()->SendGeneration().second) << "bob is in the room";

  // Carol's key reaches bob before she is in the room; it waits.
  constexpr uint8_t kCarolIndex = 1;
  constexpr uint16_t kCarolGen = 4000;  // far from any generation her media reaches here
  const std::string carolKey(call::kMediaKeySize, 'c');
  auto keySignal = [&](uint32_t index, uint32_t gen, const std::string& key) {
    content::CallSignal sig;
    sig.set_call_id(id);
    sig.mutable_media_key()->set_index(index);
    sig.mutable_media_key()->set_generation(gen);
    sig.mutable_media_key()->set_key(key);
    return sig;
  };
  ASSERT_FALSE(carol.client->startDirect("bob"));
  ASSERT_FALSE(sendSignals(carol, "bob", {keySignal(kCarolIndex, kCarolGen, carolKey)}));
  ASSERT_TRUE(carol.client->sendText("bob", "carol's key"));
  ASSERT_TRUE(bob.client->waitMessage("carol's key", 30s));

  // Dave, who learned the call's id, sends more keys than bob holds for any sender, claiming carol's place.
  std::vector<content::CallSignal> flood;
  for (uint32_t g = 1; g <= kMaxPendingKeys + 8; ++g) {
    flood.push_back(keySignal(kCarolIndex, g, std::string(call::kMediaKeySize, 'd')));
  }
  ASSERT_FALSE(dave.client->startDirect("bob"));
  ASSERT_FALSE(sendSignals(dave, "bob", flood));
  ASSERT_TRUE(dave.client->sendText("bob", "dave's keys"));
  ASSERT_TRUE(bob.client->waitMessage("dave's keys", 30s));
  auto waiting = [&](const std::string& user) {
    long n = -1;
    EXPECT_FALSE(bob.client->run([&](const Context&) {
      const auto& q = EngineTestPeer(bob.client->engine()).callRuntime().pending;
      n = std::count_if(q.begin(), q.end(), [&](const auto& k) { return k.user == user; });
      return Error();
    }));
    return n;
  };
  EXPECT_EQ(waiting("dave"), 0);
  EXPECT_EQ(waiting("carol"), 1);

  ASSERT_TRUE(accept(carol, id));
  ASSERT_TRUE(bob.client->waitEvent(
      [&](const apipb::Event& e) {
        if (!e.has_call_participants()) return false;
        const auto& parts = e.call_participants().call().participants();
        return std::find(parts.begin(), parts.end(), "carol") != parts.end();
      },
      30s));
  // Bob's engine handles the room and the waiting keys in one job; this runs after it.
  auto bobStats = stats(bob, id);
  ASSERT_TRUE(bobStats) << bobStats.error().text();
  const auto& peers = bobStats->peers();
  EXPECT_TRUE(std::any_of(peers.begin(), peers.end(),
                          [&](const auto& p) { return p.username() == "carol" && p.index() == kCarolIndex; }));
  auto m = bob.media();
  ASSERT_TRUE(m);
  std::lock_guard lk(m->mu);
  EXPECT_TRUE(std::any_of(m->given.begin(), m->given.end(), [&](const auto& g) {
    return g.index == kCarolIndex && g.generation == kCarolGen && str(g.key.span()) == carolKey;
  })) << "carol's waiting key installed";
  EXPECT_FALSE(std::any_of(m->given.begin(), m->given.end(), [](const auto& g) {
    return str(g.key.span()) == std::string(call::kMediaKeySize, 'd');
  })) << "none of dave's";
}

TEST_F(CallsOverStandIn, GroupCallWithALateJoinerAndALeaverWhoCannotDecryptWhatFollows) {
  auto& alice = add("alice");
  auto& bob = add("bob");
  auto& carol = add("carol");
  auto& dave = add("dave");
  ASSERT_NO_FATAL_FAILURE(startAll());
  auto conv = job<store::Conversation>(alice, [](Engine& e, const Context& ctx) {
    return e.CreateGroup(ctx, "team", {"bob", "carol", "dave"});
  });
  ASSERT_TRUE(conv) << conv.error().text();
  for (auto* p : {&bob, &carol, &dave}) {
    ASSERT_TRUE(p->client->waitEvent(
        [&](const apipb::Event& e) {
          return e.has_group_updated() && e.group_updated().group().group_id() == conv->id;
        },
        30s));
  }
  auto info = startCall(alice, conv->id);
  ASSERT_TRUE(info) << info.error().text();
  const std::string id = info->call_id();
  for (auto* p : {&bob, &carol, &dave}) ASSERT_TRUE(waitIncoming(*p, id));
  ASSERT_TRUE(accept(bob, id));
  ASSERT_TRUE(accept(carol, id));
  for (auto* p : {&alice, &bob, &carol}) ASSERT_TRUE(waitHearsAll(*p, id, 2)) << p->client->username();
  // Everyone hears everyone, one speaker at a time.
  const std::vector<std::pair<Person*, unsigned>> three = {{&alice, 1}, {&bob, 2}, {&carol, 4}};
  for (const auto& [speaker, voice] : three) {
    for (const auto& [listener, unused] : three) {
      if (listener != speaker) expectHears(*listener, *speaker, voice);
    }
  }

  // Dave answers late; everyone hears everyone.
  ASSERT_TRUE(accept(dave, id));
  for (auto* p : {&alice, &bob, &carol, &dave}) ASSERT_TRUE(waitHearsAll(*p, id, 3)) << p->client->username();
  expectHears(dave, alice, 1);
  expectHears(alice, dave, 7);

  // Carol leaves; the others rotate their keys and carry on.
  auto before = alice.media()->SendGeneration();
  ASSERT_FALSE(hangup(carol, id));
  EXPECT_TRUE(waitState(carol, id, apipb::CALL_ENDED, "hangup"));
  for (auto* p : {&alice, &bob, &dave}) {
    ASSERT_TRUE(p->client->waitEvent(
        [&](const apipb::Event& e) {
          return e.has_call_participants() && e.call_participants().call().participants_size() == 2;
        },
        60s));
  }
  std::optional<call::SendKey> none;
  auto newGen = [&] { return alice.media()->SendGeneration(); };
  for (int i = 0; i < 400 && newGen().first == before.first; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_NE(newGen().first, before.first) << "alice rotated after carol left";
  expectHears(bob, alice, 1);
  expectHears(dave, bob, 2);

  // A frame of alice's new key: bob, who got the key, opens it; carol, with every key she was ever given,
  // cannot.
  auto aliceStats = stats(alice, id);
  ASSERT_TRUE(aliceStats);
  const uint8_t aliceIndex = static_cast<uint8_t>(aliceStats->my_index());
  const uint16_t gen = newGen().first;
  std::optional<base::SecretBytes> newKey;
  for (int i = 0; i < 400 && !newKey; ++i) {
    auto m = bob.media();
    std::lock_guard lk(m->mu);
    for (const auto& g : m->given) {
      if (g.index == aliceIndex && g.generation == gen) newKey = g.key.clone();
    }
    if (!newKey) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(newKey) << "bob received alice's new key";
  auto sender = sframe::NewContext(newKey->span());
  ASSERT_TRUE(sender);
  auto frame = sender->Encrypt(call::PackKID(aliceIndex, gen, 0), 1, {}, base::Bytes(40, 0x5a));
  ASSERT_TRUE(frame);
  auto openWith = [&](Person& p) {
    call::KeyRing ring;
    auto m = p.media();
    std::lock_guard lk(m->mu);
    for (const auto& g : m->given) (void)ring.InstallRecv(g.index, g.generation, g.key.span());
    return ring.Open(*frame).err;
  };
  EXPECT_FALSE(openWith(bob));
  Error carols = openWith(carol);
  EXPECT_TRUE(carols.is(call::ErrNoMediaKey)) << carols.text();

  for (auto* p : {&alice, &bob, &dave}) ASSERT_FALSE(hangup(*p, id));
  EXPECT_TRUE(waitState(alice, id, apipb::CALL_ENDED, "hangup"));
}

TEST_F(CallsOverStandIn, ThroughTheProxyOverIceTcp) {
  netx::testing::Microsocks socks({"-u", "media", "-P", "pa55"});
  if (!socks.ok()) GTEST_SKIP() << socks.why();
  auto& alice = add("alice");
  auto& bob = add("bob");
  alice.proxy = netx::testing::enabledProxy("127.0.0.1", socks.port(), "media", "pa55");
  ASSERT_NO_FATAL_FAILURE(startAll());
  const std::string id = directCall(alice, bob);
  ASSERT_FALSE(id.empty());
  expectHears(bob, alice, 1);
  expectHears(alice, bob, 2);
  ASSERT_FALSE(hangup(alice, id));
  EXPECT_TRUE(waitState(bob, id, apipb::CALL_ENDED, "hangup"));
}

TEST_F(CallsOverStandIn, AProxyWithoutIceTcpOnTheUnitFailsTheCallWithItsNotice) {
  netx::testing::Microsocks socks;
  if (!socks.ok()) GTEST_SKIP() << socks.why();
  auto& alice = add("alice");
  add("bob");
  alice.proxy = netx::testing::enabledProxy("127.0.0.1", socks.port());
  ASSERT_NO_FATAL_FAILURE(startAll());
  srv_->sfu()->setCallCandidates({true, false});
  ASSERT_FALSE(alice.client->startDirect("bob"));
  auto info = startCall(alice, "bob");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(waitState(alice, info->call_id(), apipb::CALL_ENDED, "failed"));
  EXPECT_TRUE(alice.client->waitEvent([](const apipb::Event& e) {
    return e.has_error() && e.error().code() == apipb::API_NETWORK &&
           e.error().message() == "proxy mode needs ICE-TCP on the SFU";
  }));
}

TEST_F(CallsOverStandIn, AnOfferWithoutCandidatesFailsTheCall) {
  auto& alice = add("alice");
  add("bob");
  ASSERT_NO_FATAL_FAILURE(startAll());
  srv_->sfu()->setCallCandidates({false, false});
  ASSERT_FALSE(alice.client->startDirect("bob"));
  auto info = startCall(alice, "bob");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(waitState(alice, info->call_id(), apipb::CALL_ENDED, "failed"));
}

// Removing another device of the own account during a call leaves the call going: it is still the person's to
// hang up, and both sides hear the end.
TEST_F(CallsOverStandIn, ARemovedOwnDeviceLeavesTheCallGoing) {
  auto& alice = add("alice");
  auto& bob = add("bob");
  auto& laptop = add("alice-laptop", &alice);
  ASSERT_NO_FATAL_FAILURE(startAll());
  const std::string id = directCall(alice, bob);
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(alice.client->run([&](const Context& ctx) {
    return alice.client->engine().RevokeDevice(ctx, alice.account, laptop.client->deviceId());
  }));
  ASSERT_TRUE(laptop.client->waitDisconnected());
  ASSERT_FALSE(hangup(alice, id));
  EXPECT_TRUE(waitState(alice, id, apipb::CALL_ENDED, "hangup"));
  EXPECT_TRUE(waitState(bob, id, apipb::CALL_ENDED, "hangup"));
}

// A call that rings on two devices of one account while one of them locks stops ringing there only: the
// caller is not told, and the other device rings on and can take the call.
TEST_F(CallsOverStandIn, ALockStopsTheRingingOnThatDeviceOnly) {
  auto& alice = add("alice");
  auto& bob = add("bob");
  auto& laptop = add("alice-laptop", &alice);
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_FALSE(laptop.client->startDirect("bob"));
  const std::string id = ringing(bob, alice);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(waitIncoming(laptop, id));

  // The lock, as the core runs it before it stops the engine.
  ASSERT_FALSE(alice.client->run([&](const Context& ctx) { return alice.client->engine().HangupAll(ctx); }));
  EXPECT_TRUE(waitState(alice, id, apipb::CALL_ENDED, "locked"));
  alice.client->stop();
  // Anything the lock sent was at the server before it returned; each text below reaches its device after it.
  ASSERT_TRUE(laptop.client->sendText("bob", "after the lock"));
  ASSERT_TRUE(bob.client->waitMessage("after the lock", 30s));
  ASSERT_TRUE(bob.client->sendText("alice", "seen"));
  ASSERT_TRUE(laptop.client->waitMessage("seen", 30s));
  for (Person* p : {&bob, &laptop}) {
    for (const auto& ev : p->client->events()) {
      EXPECT_FALSE(ev.has_call_state() && ev.call_state().call().call_id() == id &&
                   ev.call_state().call().state() == apipb::CALL_ENDED)
          << p->client->username() << " heard the call end: " << ev.call_state().reason();
    }
  }

  auto taken = accept(laptop, id);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_TRUE(waitState(bob, id, apipb::CALL_ACTIVE));
  EXPECT_TRUE(waitState(laptop, id, apipb::CALL_ACTIVE));
  ASSERT_FALSE(hangup(bob, id));
  EXPECT_TRUE(waitState(laptop, id, apipb::CALL_ENDED, "hangup"));
}

TEST_F(CallsOverStandIn, AReconnectionHangsUpTheLiveCallOnBothSides) {
  auto& alice = add("alice");
  auto& bob = add("bob");
  ASSERT_NO_FATAL_FAILURE(startAll());
  const std::string id = directCall(alice, bob);
  ASSERT_FALSE(id.empty());
  alice.client->kick();
  EXPECT_TRUE(waitState(alice, id, apipb::CALL_ENDED, "failed"));
  EXPECT_TRUE(waitState(bob, id, apipb::CALL_ENDED, "hangup"));
  auto* sfu = srv_->sfu();
  for (int i = 0; i < 200 && !sfu->rooms().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sfu->rooms().empty());
  // The port no longer carries either call.
  std::vector<int16_t> out(960);
  EXPECT_EQ(alice.port->Pull(out), 0u);
  EXPECT_EQ(bob.port->Pull(out), 0u);
}

}  // namespace
}  // namespace quorl::engine
