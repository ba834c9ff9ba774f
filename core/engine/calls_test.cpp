// The call registry in the engine with a fake media and a scripted server: states and their events, ring
// time, signals between devices, rooms, media keys and the command errors.

#include <gtest/gtest.h>

#include "core/engine/calls.h"
#include "core/engine/engine_testing.h"

namespace quorl::engine {
namespace {

using namespace std::chrono_literals;
using test::bg;
using test::Dev;
using test::t0;

// A media session that records what the registry asks of it.
class FakeMedia : public CallMedia {
 public:
  explicit FakeMedia(call::MediaConfig cfg) : cfg(std::move(cfg)) {}
  base::Result<std::string> Answer(const Context&, std::string_view offer) override {
    offers.emplace_back(offer);
    if (answerErr) return answerErr;
    return std::string("v=0 answer");
  }
  base::Result<call::SendKey> Rotate(uint8_t index) override {
    myIndex = index;
    call::SendKey k;
    k.generation = ++generation;
    k.key = base::SecretBytes(32);
    for (auto& b : k.key.span()) b = static_cast<uint8_t>(generation * 7 + index);
    sent.push_back(k.key.clone());
    hasKey = true;
    return k;
  }
  base::Error InstallKey(uint8_t index, uint16_t gen, std::span<const uint8_t> key) override {
    installed.push_back({index, gen, base::Bytes(key.begin(), key.end())});
    return {};
  }
  std::pair<uint16_t, bool> SendGeneration() const override { return {generation, hasKey}; }
  void RemovePeer(uint8_t index) override { removed.push_back(index); }
  call::MediaStats Stats() const override {
    call::MediaStats s;
    s.Index = myIndex;
    s.SendGeneration = generation;
    s.HasSendKey = hasKey;
    s.Peers = peers;
    return s;
  }
  void SetMuted(bool m) override { muted = m; }
  void Close() override { closed = true; }
  std::shared_ptr<audio::Endpoint> endpoint() override { return nullptr; }

  struct Installed {
    uint8_t index;
    uint16_t generation;
    base::Bytes key;
  };
  call::MediaConfig cfg;
  base::Error answerErr;
  std::vector<std::string> offers;
  uint8_t myIndex = 0;
  uint16_t generation = 0;
  bool hasKey = false;
  std::vector<base::SecretBytes> sent;
  std::vector<Installed> installed;
  std::vector<uint8_t> removed;
  std::map<uint8_t, call::PeerStat> peers;
  bool muted = false;
  bool closed = false;
};

// The call events of a device, each as one short line.
std::vector<std::string> callEvents(Dev& d) {
  std::vector<std::string> out;
  for (const auto& ev : d.take()) {
    if (ev.has_incoming_call()) out.push_back("incoming " + ev.incoming_call().call().conv_id());
    if (ev.has_call_participants()) {
      std::string line = "participants";
      for (const auto& p : ev.call_participants().call().participants()) line += " " + p;
      out.push_back(line);
    }
    if (ev.has_call_state()) {
      out.push_back(apipb::CallState_Name(ev.call_state().call().state()) + " " + ev.call_state().reason());
    }
    if (ev.has_error()) out.push_back("error " + ev.error().message());
  }
  return out;
}

// A device with fake media; its media sessions are kept for the test to look at.
struct CallDev : Dev {
  CallDev(FakeHub& hub, const identity::Identity& acct) : Dev(hub, acct, t0()) {
    newMedia = [this](call::MediaConfig cfg) -> Result<std::shared_ptr<CallMedia>> {
      if (mediaErr) return mediaErr;
      auto m = std::make_shared<FakeMedia>(std::move(cfg));
      medias.push_back(m);
      return std::shared_ptr<CallMedia>(m);
    };
  }
  FakeMedia& media() { return *medias.back(); }
  // The one registered call, or none.
  std::shared_ptr<CallEntry> only() {
    auto& calls = peer().calls();
    return calls.size() == 1 ? calls.begin()->second : nullptr;
  }
  std::string callId() {
    auto e = only();
    return e ? e->s.ID : std::string();
  }
  void room(const std::string& callId, uint64_t version,
            const std::vector<std::tuple<std::string, std::string, uint32_t>>& parts) {
    wire::Push p;
    auto* r = p.mutable_call_room_changed();
    r->set_call_id(callId);
    r->set_version(version);
    for (const auto& [u, d, i] : parts) {
      auto* cp = r->add_participants();
      cp->set_username(u);
      cp->set_device_id(d);
      cp->set_index(i);
    }
    peer().push(bg(), p);
  }
  // Sends a call signal to every device of `to` (and the own others), as a peer program would.
  void signal(const std::string& to, const content::CallSignal& sig, int64_t sentTs = 0) {
    content::Content c;
    *c.mutable_call() = sig;
    c.set_sent_ts(sentTs ? sentTs : base::unixMillis(clock->wallNow()));
    ASSERT_FALSE(peer().sendFanout(bg(), peer().newMsgID(), {to}, bytes(c.SerializeAsString())));
  }
  base::Error mediaErr;
  std::vector<std::shared_ptr<FakeMedia>> medias;
};

// Alice and bob, each one device with fake media, who have a direct chat.
struct World {
  FakeHub hub;
  identity::Identity aliceAcct = newAccount("alice"), bobAcct = newAccount("bob"), carolAcct = newAccount("carol");
  CallDev alice{hub, aliceAcct};
  CallDev bob{hub, bobAcct};

  World() {
    alice.startDirect("bob");
    bob.startDirect("alice");
    alice.take();
    bob.take();
  }

  // Alice calls bob; bob's device rings. Returns the call id.
  std::string ring() {
    auto info = alice.eng->StartCall(bg(), "bob");
    EXPECT_TRUE(info) << info.error().text();
    alice.peer().runJobs(bg());
    bob.deliver();
    return info ? info->call_id() : std::string();
  }
  // Bob accepts and both are in the room: alice 0, bob 1.
  std::string active() {
    std::string id = ring();
    EXPECT_TRUE(bob.eng->AcceptCall(bg(), id));
    bob.peer().runJobs(bg());
    alice.deliver();
    room(id, 1, {{"alice", alice.id, 0}, {"bob", bob.id, 1}});
    alice.peer().runJobs(bg());
    bob.peer().runJobs(bg());
    return id;
  }
  // Alice makes the group "team" with bob and carol and calls it; both ring. Returns the group and the call.
  std::pair<std::string, std::string> groupCall(CallDev& carol) {
    auto conv = alice.eng->CreateGroup(bg(), "team", {"bob", "carol"});
    EXPECT_TRUE(conv) << conv.error().text();
    if (!conv) return {};
    alice.peer().takeFlushRequest();
    alice.peer().flush(bg());
    bob.deliver();
    carol.deliver();
    auto info = alice.eng->StartCall(bg(), conv->id);
    EXPECT_TRUE(info) << info.error().text();
    alice.peer().runJobs(bg());
    bob.deliver();
    carol.deliver();
    return {conv->id, info ? info->call_id() : std::string()};
  }
  void room(const std::string& id, uint64_t v, std::vector<std::tuple<std::string, std::string, uint32_t>> parts) {
    alice.room(id, v, parts);
    bob.room(id, v, parts);
  }
  void drain() {
    alice.take();
    bob.take();
  }
};

class CallsTest : public ::testing::Test, public World {};

content::CallSignal sigOf(const std::string& id, const std::function<void(content::CallSignal&)>& body) {
  content::CallSignal s;
  s.set_call_id(id);
  body(s);
  return s;
}

TEST(CallIds, AcceptTheUsualFormsOnly) {
  for (const char* ok : {"0192f3c4-aaaa-4bbb-8ccc-0123456789ab", "0192F3C4-AAAA-4BBB-8CCC-0123456789AB",
                         "{0192f3c4-aaaa-4bbb-8ccc-0123456789ab}", "urn:uuid:0192f3c4-aaaa-4bbb-8ccc-0123456789ab",
                         "URN:UUID:0192f3c4-aaaa-4bbb-8ccc-0123456789ab", "0192f3c4aaaa4bbb8ccc0123456789ab"}) {
    EXPECT_TRUE(parseUUID(ok)) << ok;
  }
  for (const char* bad : {"", "call-1", "0192f3c4-aaaa-4bbb-8ccc-0123456789a", "0192f3c4aaaa4bbb8ccc0123456789abc",
                          "0192f3c4-aaaa-4bbb-8ccc_0123456789ab", "{0192f3c4-aaaa-4bbb-8ccc-0123456789ab",
                          "urn:uuid:{0192f3c4-aaaa-4bbb-8ccc-0123456789ab}", "g192f3c4-aaaa-4bbb-8ccc-0123456789ab",
                          "0192f3c4aaaa4bbb8ccc0123456789az"}) {
    EXPECT_FALSE(parseUUID(bad)) << bad;
  }
  uint8_t r[16];
  for (int i = 0; i < 16; ++i) r[i] = static_cast<uint8_t>(0xff - i);
  std::string id = uuidV4(r);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_TRUE(parseUUID(id));
}

// Each transition of a call, from the side that sees it: the trigger, the reason and the events in order.
TEST_F(CallsTest, StateTable) {
  struct Case {
    const char* name;
    std::function<void(World&)> run;
    bool bobSide;  // whose events
    std::vector<std::string> events;
  } cases[] = {
      {"StartCall", [](World& t) { ASSERT_TRUE(t.alice.eng->StartCall(bg(), "bob")); }, false, {"CALL_CONNECTING "}},
      {"invite", [](World& t) { t.ring(); }, true, {"incoming alice"}},
      {"AcceptCall",
       [](World& t) {
         auto id = t.ring();
         t.drain();
         ASSERT_TRUE(t.bob.eng->AcceptCall(bg(), id));
       },
       true,
       {"CALL_CONNECTING "}},
      {"RejectCall",
       [](World& t) {
         auto id = t.ring();
         t.drain();
         ASSERT_FALSE(t.bob.eng->RejectCall(bg(), id));
       },
       true,
       {"CALL_ENDED rejected"}},
      {"Hangup while ringing",
       [](World& t) {
         auto id = t.ring();
         t.drain();
         ASSERT_FALSE(t.bob.eng->Hangup(bg(), id));
       },
       true,
       {"CALL_ENDED rejected"}},
      {"ring timer of a ringing call",
       [](World& t) {
         t.ring();
         t.drain();
         t.bob.timers->fire();
         t.bob.peer().runJobs(bg());
       },
       true,
       {"CALL_ENDED missed"}},
      {"caller's hangup while ringing",
       [](World& t) {
         auto id = t.ring();
         t.drain();
         ASSERT_FALSE(t.alice.eng->Hangup(bg(), id));
         t.bob.deliver();
       },
       true,
       {"CALL_ENDED hangup"}},
      {"caller's busy while ringing",
       [](World& t) {
         auto id = t.ring();
         t.drain();
         t.alice.signal("bob", sigOf(id, [](auto& s) { s.mutable_hangup()->set_reason("busy"); }));
         t.bob.deliver();
       },
       true,
       {"CALL_ENDED busy"}},
      {"caller's other reason while ringing",
       [](World& t) {
         auto id = t.ring();
         t.drain();
         t.alice.signal("bob", sigOf(id, [](auto& s) { s.mutable_hangup()->set_reason("failed"); }));
         t.bob.deliver();
       },
       true,
       {"CALL_ENDED hangup"}},
      {"HangupAll while ringing",
       [](World& t) {
         t.ring();
         t.drain();
         ASSERT_FALSE(t.bob.eng->HangupAll(bg()));
       },
       true,
       {"CALL_ENDED locked"}},
      {"room with the peer",
       [](World& t) {
         auto id = t.ring();
         t.drain();
         t.room(id, 1, {{"alice", t.alice.id, 0}, {"bob", t.bob.id, 1}});
       },
       false,
       {"participants bob", "CALL_ACTIVE "}},
      {"Hangup of an active call",
       [](World& t) {
         auto id = t.active();
         t.drain();
         ASSERT_FALSE(t.alice.eng->Hangup(bg(), id));
       },
       false,
       {"CALL_ENDED hangup"}},
      {"HangupAll of an active call",
       [](World& t) {
         t.active();
         t.drain();
         ASSERT_FALSE(t.alice.eng->HangupAll(bg()));
       },
       false,
       {"CALL_ENDED hangup"}},
      {"peer's reject",
       [](World& t) {
         t.ring();
         t.drain();
         ASSERT_FALSE(t.bob.eng->RejectCall(bg(), t.bob.callId()));
         t.alice.deliver();
       },
       false,
       {"CALL_ENDED rejected"}},
      {"peer's hangup",
       [](World& t) {
         auto id = t.active();
         t.drain();
         ASSERT_FALSE(t.bob.eng->Hangup(bg(), id));
         t.alice.deliver();
       },
       false,
       {"CALL_ENDED hangup"}},
      {"peer's missed",
       [](World& t) {
         auto id = t.active();
         t.drain();
         t.bob.signal("alice", sigOf(id, [](auto& s) { s.mutable_hangup()->set_reason("missed"); }));
         t.alice.deliver();
       },
       false,
       {"CALL_ENDED missed"}},
      {"only remote left the room",
       [](World& t) {
         auto id = t.active();
         t.drain();
         t.alice.room(id, 2, {{"alice", t.alice.id, 0}});
       },
       false,
       {"CALL_ENDED hangup"}},
      {"ring timer, outgoing not accepted",
       [](World& t) {
         t.ring();
         t.drain();
         t.alice.timers->fire();
         t.alice.peer().runJobs(bg());
       },
       false,
       {"CALL_ENDED missed"}},
      {"media connection failed",
       [](World& t) {
         t.active();
         t.drain();
         t.alice.media().cfg.OnFailed();
         t.alice.peer().runJobs(bg());
       },
       false,
       {"CALL_ENDED failed"}},
      {"negotiation failed",
       [](World& t) {
         t.alice.newMedia = [&t](call::MediaConfig cfg) -> Result<std::shared_ptr<CallMedia>> {
           auto m = std::make_shared<FakeMedia>(std::move(cfg));
           m->answerErr = base::errorf("call: create answer: %w", Error(base::ErrInvalidArgument));
           t.alice.medias.push_back(m);
           return std::shared_ptr<CallMedia>(m);
         };
         ASSERT_TRUE(t.alice.eng->StartCall(bg(), "bob"));
         t.alice.peer().runJobs(bg());
       },
       false,
       {"CALL_CONNECTING ", "CALL_ENDED failed"}},
      {"reconnection",
       [](World& t) {
         t.active();
         t.drain();
         t.alice.peer().onConnected(bg());
       },
       false,
       {"CALL_ENDED failed"}},
      {"own device missing after it was listed",
       [](World& t) {
         auto id = t.active();
         t.drain();
         t.alice.room(id, 2, {{"bob", t.bob.id, 1}});
       },
       false,
       {"CALL_ENDED failed"}},
      {"media failed to start",
       [](World& t) {
         t.alice.mediaErr = base::errorf("call: new media: %w", Error(base::ErrBadState));
         EXPECT_FALSE(t.alice.eng->StartCall(bg(), "bob"));
       },
       false,
       {"CALL_ENDED failed"}},
      {"invite failed to send",
       [](World& t) {
         t.alice.net->fail(wire::Request::kSend, wire::ERR_INTERNAL);
         EXPECT_FALSE(t.alice.eng->StartCall(bg(), "bob"));
       },
       false,
       {"CALL_ENDED failed"}},
      {"join refused as in a call elsewhere",
       [](World& t) {
         t.alice.net->fail(wire::Request::kCallJoin, wire::ERR_BAD_REQUEST);
         ASSERT_TRUE(t.alice.eng->StartCall(bg(), "bob"));
         t.alice.peer().runJobs(bg());
       },
       false,
       {"CALL_CONNECTING ", "CALL_ENDED in_call_elsewhere"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    World t;  // a fresh pair of devices per case
    c.run(t);
    EXPECT_EQ(callEvents(c.bobSide ? t.bob : t.alice), c.events);
    // Nothing leaves the ended state, and an ended call holds no entry.
    for (auto* d : {&t.alice, &t.bob}) {
      for (const auto& [id, e] : d->peer().calls()) EXPECT_FALSE(e->s.Ended());
    }
  }
}

TEST_F(CallsTest, RingTimeEndsAnUnansweredCallOnBothSidesButNotAnAcceptedOne) {
  ring();
  EXPECT_EQ(alice.timers->armed().back(), std::chrono::milliseconds(45s));
  EXPECT_EQ(bob.timers->armed().back(), std::chrono::milliseconds(45s));
  drain();
  alice.timers->fire();
  alice.peer().runJobs(bg());
  EXPECT_EQ(callEvents(alice), (std::vector<std::string>{"CALL_ENDED missed"}));
  EXPECT_EQ(alice.net->count(wire::Request::kCallLeave), 1u);
  bob.deliver();
  EXPECT_EQ(callEvents(bob), (std::vector<std::string>{"CALL_ENDED missed"}));
  // Bob's own timer firing after the end does nothing.
  bob.timers->fire();
  bob.peer().runJobs(bg());
  EXPECT_TRUE(callEvents(bob).empty());

  // Accepted calls outlive the ring time.
  std::string id = ring();
  ASSERT_TRUE(bob.eng->AcceptCall(bg(), id));
  alice.deliver();
  drain();
  EXPECT_EQ(alice.timers->pending(), 0u) << "the accept stopped the timer";
  alice.timers->fire();
  bob.timers->fire();
  alice.peer().runJobs(bg());
  bob.peer().runJobs(bg());
  EXPECT_TRUE(callEvents(alice).empty());
  EXPECT_TRUE(callEvents(bob).empty());
  EXPECT_TRUE(alice.only());
}

TEST_F(CallsTest, SignalsThatDoNotCount) {
  identity::Identity carolAcct2 = newAccount("carol");
  CallDev carol(hub, carolAcct2);
  carol.startDirect("bob");
  struct Case {
    const char* name;
    std::function<void(World&, CallDev&, const std::string& id)> send;
    std::vector<std::string> bobEvents;
    bool stillRinging;
  } cases[] = {
      {"malformed call id",
       [](World& t, CallDev&, const std::string&) {
         t.alice.signal("bob", sigOf("call-1", [](auto& s) { s.mutable_hangup()->set_reason("hangup"); }));
       },
       {},
       true},
      {"hangup from another user",
       [](World&, CallDev& carol, const std::string& id) {
         carol.signal("bob", sigOf(id, [](auto& s) { s.mutable_hangup()->set_reason("hangup"); }));
       },
       {},
       true},
      {"handled from another user",
       [](World&, CallDev& carol, const std::string& id) {
         carol.signal("bob", sigOf(id, [](auto& s) { s.mutable_handled()->set_accepted(true); }));
       },
       {},
       true},
      {"hangup for an unknown call",
       [](World& t, CallDev&, const std::string&) {
         t.alice.signal("bob", sigOf("0192f3c4-aaaa-4bbb-8ccc-0123456789ab",
                                     [](auto& s) { s.mutable_hangup()->set_reason("hangup"); }));
       },
       {},
       true},
      {"a second invite with the same id",
       [](World& t, CallDev&, const std::string& id) {
         t.alice.signal("bob", sigOf(id, [](auto& s) { s.mutable_invite()->set_kind(wire::CALL_DIRECT); }));
       },
       {},
       true},
      {"an invite of an unknown kind",
       [](World& t, CallDev&, const std::string&) {
         t.alice.signal("bob", sigOf("0192f3c4-aaaa-4bbb-8ccc-0123456789ab",
                                     [](auto& s) { s.mutable_invite()->set_kind(wire::CallKind(7)); }));
       },
       {},
       true},
      {"another caller while ringing gets busy",
       [](World&, CallDev& carol, const std::string&) { ASSERT_TRUE(carol.eng->StartCall(bg(), "bob")); },
       {},
       true},
      {"a leave",
       [](World& t, CallDev&, const std::string& id) {
         t.alice.signal("bob", sigOf(id, [](auto& s) { s.mutable_leave(); }));
       },
       {},
       true},
      {"a media key for a ringing call",
       [](World& t, CallDev&, const std::string& id) {
         t.alice.signal("bob", sigOf(id, [](auto& s) {
                          s.mutable_media_key()->set_index(0);
                          s.mutable_media_key()->set_key(std::string(32, 'k'));
                        }));
       },
       {},
       true},
      {"the caller's hangup",
       [](World& t, CallDev&, const std::string& id) {
         t.alice.signal("bob", sigOf(id, [](auto& s) { s.mutable_hangup()->set_reason("hangup"); }));
       },
       {"CALL_ENDED hangup"},
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = ring();
    carol.take();
    drain();
    c.send(*this, carol, id);
    bob.deliver();
    EXPECT_EQ(callEvents(bob), c.bobEvents);
    EXPECT_EQ(bob.peer().calls().count(id) == 1, c.stillRinging);
    EXPECT_TRUE(bob.peer().callRuntime().pending.empty());
    // Clean slate for the next case.
    if (bob.peer().calls().count(id)) {
      ASSERT_FALSE(bob.eng->RejectCall(bg(), id));
    }
    alice.deliver();
    carol.deliver();
    carol.peer().runJobs(bg());
    if (!carol.peer().calls().empty()) {
      ASSERT_FALSE(carol.eng->HangupAll(bg()));
    }
    alice.peer().calls().clear();
    drain();
  }
  // The busy case: carol's call ended with bob's "busy".
  EXPECT_EQ(carol.logged("call:"), 0u);
}

// Invites while ringing are answered "busy" at once, each call once, and at most five replies go out in any
// minute, whoever invites: a second call from the same device still hears it, a flood costs a handful of sends.
TEST_F(CallsTest, BusyRepliesGoOutAtOnceOncePerCallWithinABound) {
  CallDev carol(hub, carolAcct);
  carol.startDirect("bob");
  ring();
  drain();
  auto invites = [&](int n, uint8_t call) {
    for (int i = 0; i < n; ++i) {
      std::string callId = uuidV4(std::array<uint8_t, 16>{call, static_cast<uint8_t>(i), 9});
      carol.signal("bob", sigOf(callId, [](auto& s) { s.mutable_invite()->set_kind(wire::CALL_DIRECT); }));
    }
  };
  auto busyReplies = [&] {
    size_t n = 0;
    for (const auto& r : bob.net->sent(wire::Request::kSend)) {
      for (const auto& t : r.send().targets()) n += t.username() == "carol";
    }
    return n;
  };
  struct Step {
    const char* name;
    std::chrono::seconds later;
    uint8_t call;  // the first call id of the step
    int invites;
    size_t replies;
  } steps[] = {
      {"a call", 0s, 1, 1, 1},
      {"the same call again", 0s, 1, 1, 0},
      {"a second call from the same device", 10s, 2, 1, 1},
      {"a flood", 0s, 3, 40, 3},
      {"more within the minute", 49s, 4, 5, 0},
      {"once the first reply is a minute old", 2s, 5, 5, 1},
      {"once the flood's replies are", 10s, 6, 5, 4},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    bob.clock->advance(st.later);
    invites(st.invites, st.call);
    const size_t before = busyReplies();
    bob.deliver();
    EXPECT_EQ(busyReplies(), before + st.replies) << "sent while the invites were handled";
    EXPECT_EQ(bob.peer().calls().size(), 1u);
  }
  EXPECT_TRUE(callEvents(bob).empty());
  EXPECT_EQ(bob.logged("call: busy replies at their bound"), 3u) << "once each time the bound is reached";
}

// A busy reply keeps the rule "only send to verified identities" as any other send does: an unverified
// caller is not told.
TEST_F(CallsTest, BusyRepliesKeepToVerifiedIdentities) {
  CallDev carol(hub, carolAcct);
  carol.startDirect("bob");
  ring();
  drain();
  ASSERT_FALSE(bob.eng->SetRequireVerified(bg(), true));
  const auto sends = bob.net->count(wire::Request::kSend);
  carol.signal("bob", sigOf(uuidV4(std::array<uint8_t, 16>{1, 2, 3}),
                            [](auto& s) { s.mutable_invite()->set_kind(wire::CALL_DIRECT); }));
  bob.deliver();
  EXPECT_EQ(bob.net->count(wire::Request::kSend), sends);
  EXPECT_EQ(bob.logged("call: signal send failed"), 1u);
  EXPECT_EQ(bob.peer().calls().size(), 1u);
}

TEST_F(CallsTest, StaleInvitesDoNotRing) {
  struct Case {
    std::chrono::seconds age;
    bool rings;
  } cases[] = {{344s, true}, {346s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    // The server stamps the envelope with its own clock; the content's sent time stands aside.
    hub.serverMs = base::unixMillis(bob.clock->wallNow() - c.age) - 1;
    std::string id = uuidV4(std::array<uint8_t, 16>{1, 2, 3, static_cast<uint8_t>(c.age.count())});
    alice.signal("bob", sigOf(id, [](auto& s) { s.mutable_invite()->set_kind(wire::CALL_DIRECT); }));
    auto sends = bob.net->count(wire::Request::kSend);
    bob.deliver();
    EXPECT_EQ(bob.peer().calls().count(id), c.rings ? 1u : 0u);
    EXPECT_EQ(bob.net->count(wire::Request::kSend), sends) << "no busy reply";
    if (c.rings) {
      ASSERT_FALSE(bob.eng->RejectCall(bg(), id));
    }
    drain();
  }
}

TEST_F(CallsTest, RoomVersionsAndIndexes) {
  std::string id = active();
  drain();
  auto& s = alice.only()->s;
  EXPECT_EQ(s.RoomVersion, 1u);
  // Versions 5, 3, 0, 6: 5 applied, 3 ignored, 0 applied without moving the version, 6 applied.
  alice.room(id, 5, {{"alice", alice.id, 0}, {"bob", bob.id, 2}});
  EXPECT_EQ(s.RoomVersion, 5u);
  EXPECT_EQ(s.Parts[0].Index, 2);
  alice.room(id, 3, {{"alice", alice.id, 0}, {"bob", bob.id, 3}});
  EXPECT_EQ(s.Parts[0].Index, 2);
  alice.room(id, 0, {{"alice", alice.id, 0}, {"bob", bob.id, 4}});
  EXPECT_EQ(s.RoomVersion, 5u);
  EXPECT_EQ(s.Parts[0].Index, 4);
  alice.room(id, 6, {{"alice", alice.id, 0}, {"bob", bob.id, 6}});
  EXPECT_EQ(s.RoomVersion, 6u);
  EXPECT_EQ(s.Parts[0].Index, 6);
  // Each index change removed the old one from the media and rotated the key.
  EXPECT_EQ(alice.media().removed, (std::vector<uint8_t>{1, 2, 4}));
  EXPECT_EQ(alice.media().generation, 4);
  // An index over 255 counts as absent: the peer is gone and the direct call ends.
  drain();
  alice.room(id, 7, {{"alice", alice.id, 0}, {"bob", bob.id, 300}});
  EXPECT_EQ(callEvents(alice), (std::vector<std::string>{"CALL_ENDED hangup"}));
}

TEST_F(CallsTest, UnauthorizedRoomEntriesWarnOnce) {
  std::string id = active();
  drain();
  alice.room(id, 2, {{"alice", alice.id, 0}, {"bob", bob.id, 1}, {"carol", "c1", 2}});
  alice.room(id, 3, {{"alice", alice.id, 0}, {"bob", bob.id, 1}, {"carol", "c1", 2}, {"alice", "other", 3}});
  EXPECT_EQ(callEvents(alice), (std::vector<std::string>{"error unauthorized call participant ignored"}));
  EXPECT_EQ(alice.only()->s.Parts.size(), 1u);
}

TEST_F(CallsTest, KeysRotateOnJoinAndLeaveAndReceiversFollow) {
  CallDev carol(hub, carolAcct);
  auto conv = alice.eng->CreateGroup(bg(), "team", {"bob", "carol"});
  ASSERT_TRUE(conv) << conv.error().text();
  alice.peer().takeFlushRequest();
  alice.peer().flush(bg());
  bob.deliver();
  carol.deliver();
  drain();
  carol.take();

  auto info = alice.eng->StartCall(bg(), conv->id);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->group());
  alice.peer().runJobs(bg());
  const std::string id = info->call_id();
  bob.deliver();
  carol.deliver();
  EXPECT_EQ(callEvents(bob), (std::vector<std::string>{"incoming " + conv->id}));
  ASSERT_TRUE(bob.eng->AcceptCall(bg(), id));
  ASSERT_TRUE(carol.eng->AcceptCall(bg(), id));
  std::vector<CallDev*> all = {&alice, &bob, &carol};
  auto roomAll = [&](uint64_t v, std::vector<std::tuple<std::string, std::string, uint32_t>> parts,
                     std::vector<CallDev*> to) {
    for (auto* d : to) d->room(id, v, parts);
    for (int round = 0; round < 2; ++round) {
      for (auto* d : all) {
        d->peer().runJobs(bg());
        d->deliver();
      }
    }
  };
  roomAll(1, {{"alice", alice.id, 0}, {"bob", bob.id, 1}, {"carol", carol.id, 2}}, all);
  // Everyone rotated once and holds the other two's first keys.
  auto holds = [](CallDev& d, uint8_t index, FakeMedia& from, size_t which) {
    for (const auto& k : d.media().installed) {
      if (k.index == index && k.key == base::Bytes(from.sent[which].span().begin(), from.sent[which].span().end()))
        return true;
    }
    return false;
  };
  for (auto* d : all) ASSERT_EQ(d->media().sent.size(), 1u);
  EXPECT_TRUE(holds(bob, 0, alice.media(), 0));
  EXPECT_TRUE(holds(carol, 0, alice.media(), 0));
  EXPECT_TRUE(holds(alice, 1, bob.media(), 0));
  EXPECT_TRUE(holds(alice, 2, carol.media(), 0));
  EXPECT_EQ(alice.only()->s.State, apipb::CALL_ACTIVE);

  // Carol leaves: the remaining two rotate, and the new keys reach only each other.
  ASSERT_FALSE(carol.eng->Hangup(bg(), id));
  EXPECT_EQ(carol.net->count(wire::Request::kCallLeave), 1u);
  roomAll(2, {{"alice", alice.id, 0}, {"bob", bob.id, 1}}, {&alice, &bob});
  ASSERT_EQ(alice.media().sent.size(), 2u);
  ASSERT_EQ(bob.media().sent.size(), 2u);
  EXPECT_TRUE(holds(bob, 0, alice.media(), 1));
  EXPECT_TRUE(holds(alice, 1, bob.media(), 1));
  EXPECT_FALSE(holds(carol, 0, alice.media(), 1));
  EXPECT_EQ(alice.media().removed, (std::vector<uint8_t>{2}));
  EXPECT_EQ(alice.only()->s.State, apipb::CALL_ACTIVE);

  // Bob leaves too: alice is alone, back to connecting and still joined; the group's call stays announced.
  drain();
  ASSERT_FALSE(bob.eng->Hangup(bg(), id));
  roomAll(3, {{"alice", alice.id, 0}}, {&alice});
  EXPECT_EQ(callEvents(alice), (std::vector<std::string>{"participants", "CALL_CONNECTING "}));
  ASSERT_TRUE(alice.only());
  // Carol's program joins again from the announcement while the call runs.
  carol.take();
  auto again = carol.eng->StartCall(bg(), conv->id);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->call_id(), id);
  EXPECT_EQ(again->state(), apipb::CALL_CONNECTING);
  EXPECT_EQ(carol.net->count(wire::Request::kCallRegister), 0u);

  // Alice leaves an empty room last: the group hears the call ended, and bob's announcement goes.
  ASSERT_FALSE(carol.eng->Hangup(bg(), id));
  drain();
  ASSERT_FALSE(alice.eng->Hangup(bg(), id));
  bob.deliver();
  EXPECT_EQ(callEvents(bob), (std::vector<std::string>{"CALL_ENDED ended"}));
  EXPECT_TRUE(bob.peer().callRuntime().groupCalls.empty());
}

TEST_F(CallsTest, RemovalFromTheGroupEndsItsCalls) {
  CallDev carol(hub, carolAcct);
  const std::string group = groupCall(carol).first;
  ASSERT_FALSE(group.empty());
  carol.take();
  ASSERT_FALSE(alice.eng->RemoveMember(bg(), group, "carol"));
  alice.peer().takeFlushRequest();
  alice.peer().flush(bg());
  carol.peer().running(bg());
  carol.deliver();
  wire::Push changed;
  changed.mutable_group_members_changed()->set_group_id(group);
  carol.peer().push(bg(), changed);
  auto evs = callEvents(carol);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back(), "CALL_ENDED removed");
  EXPECT_TRUE(carol.peer().calls().empty());
  EXPECT_TRUE(carol.peer().callRuntime().groupCalls.empty());
  Error err = carol.eng->StartCall(bg(), group).error();
  EXPECT_TRUE(err.is(base::ErrForbidden)) << err.text();
  EXPECT_EQ(err.text(), "forbidden: not a member of this group");
}

// What each refusal of the join does to the call.
TEST(CallJoins, RefusalsEndTheCall) {
  struct Case {
    const char* name;
    std::function<void(World&)> refuse;
    std::string reason;
  } cases[] = {
      {"in a call elsewhere", [](World& t) { t.alice.net->fail(wire::Request::kCallJoin, wire::ERR_BAD_REQUEST); },
       "in_call_elsewhere"},
      {"no such call", [](World& t) { t.alice.net->fail(wire::Request::kCallJoin, wire::ERR_NOT_FOUND); }, "failed"},
      {"call full", [](World& t) { t.alice.net->fail(wire::Request::kCallJoin, wire::ERR_CALL_FULL); }, "failed"},
      {"network", [](World& t) { t.alice.net->fail(wire::Request::kCallJoin, wire::ERR_OK); }, "failed"},
      {"empty offer", [](World& t) { t.hub.joinOffer.clear(); }, "failed"},
      {"offer without candidates", [](World& t) { t.hub.joinOffer = "v=0 offer"; }, "failed"},
      {"answer refused", [](World& t) { t.alice.net->fail(wire::Request::kSfuAnswer, wire::ERR_BAD_REQUEST); },
       "in_call_elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World t;
    c.refuse(t);
    auto info = t.alice.eng->StartCall(bg(), "bob");
    ASSERT_TRUE(info) << info.error().text();
    t.alice.peer().runJobs(bg());
    EXPECT_EQ(callEvents(t.alice), (std::vector<std::string>{"CALL_CONNECTING ", "CALL_ENDED " + c.reason}));
    EXPECT_EQ(t.alice.logged("call: join failed"), 1u);
    EXPECT_TRUE(t.alice.peer().calls().empty());
    EXPECT_TRUE(t.alice.media().closed);
  }
}

TEST_F(CallsTest, PendingKeysWaitTenSecondsAndAtMostThirtyTwo) {
  std::string id = ring();
  ASSERT_TRUE(bob.eng->AcceptCall(bg(), id));
  bob.peer().runJobs(bg());
  // Bob's room does not name alice yet: keys wait.
  bob.room(id, 1, {{"bob", bob.id, 1}});
  auto key = [&](uint32_t gen, size_t size = 32, uint32_t index = 0) {
    alice.signal("bob", sigOf(id, [&](auto& s) {
                   s.mutable_media_key()->set_index(index);
                   s.mutable_media_key()->set_generation(gen);
                   s.mutable_media_key()->set_key(std::string(size, char('a' + gen % 26)));
                 }));
  };
  // Dropped at once: index 256, generation 65536, 31 or 33 bytes.
  key(1, 32, 256);
  key(65536);
  key(2, 31);
  key(3, 33);
  bob.deliver();
  EXPECT_TRUE(bob.peer().callRuntime().pending.empty());
  for (uint32_t g = 1; g <= 33; ++g) key(g);
  bob.deliver();
  auto& q = bob.peer().callRuntime().pending;
  ASSERT_EQ(q.size(), 32u);
  EXPECT_EQ(q.front().generation, 2) << "the oldest went";
  // Within ten seconds the room names alice at index 0: the newest key of each generation is installed.
  bob.clock->advance(9s);
  bob.room(id, 2, {{"bob", bob.id, 1}, {"alice", alice.id, 0}});
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(bob.media().installed.size(), 32u);

  // Keys older than ten seconds go unused.
  bob.room(id, 3, {{"bob", bob.id, 1}, {"alice", "elsewhere", 0}});
  key(40);
  bob.deliver();
  ASSERT_EQ(q.size(), 1u);
  bob.clock->advance(11s);
  bob.room(id, 4, {{"bob", bob.id, 1}, {"alice", alice.id, 0}});
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(bob.media().installed.size(), 32u);

  // A key from a sender listed under another index is dropped unused; ending a call drops its keys.
  key(41, 32, 5);
  bob.deliver();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(bob.media().installed.size(), 32u);
  bob.room(id, 5, {{"bob", bob.id, 1}, {"alice", "elsewhere", 0}});
  key(42);
  bob.deliver();
  ASSERT_EQ(q.size(), 1u);
  ASSERT_FALSE(bob.eng->Hangup(bg(), id));
  EXPECT_TRUE(q.empty());
}

// Keys wait only for someone who may be in the call, each sender device with its own share of the queue: a
// stranger's keys are dropped at once and a member's flood pushes out only its own, so the key of a
// participant whose room has not come yet is still there when it does.
TEST_F(CallsTest, WaitingKeysAreKeptPerSenderAndOnlyForWhoMayBeInTheCall) {
  CallDev carol(hub, carolAcct);
  carol.startDirect("bob");
  identity::Identity daveAcct = newAccount("dave");
  CallDev dave(hub, daveAcct);
  dave.startDirect("bob");
  const std::string id = groupCall(carol).second;
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(bob.eng->AcceptCall(bg(), id));
  bob.peer().runJobs(bg());
  bob.room(id, 1, {{"bob", bob.id, 1}});  // nobody else yet: keys wait

  auto key = [&](CallDev& from, uint32_t index, uint32_t gen) {
    from.signal("bob", sigOf(id, [&](auto& s) {
                  s.mutable_media_key()->set_index(index);
                  s.mutable_media_key()->set_generation(gen);
                  s.mutable_media_key()->set_key(std::string(32, char('a' + gen % 26)));
                }));
  };
  key(alice, 0, 7);
  bob.deliver();
  for (uint32_t g = 1; g <= kMaxPendingKeys; ++g) key(dave, 3, g);  // not a member
  for (uint32_t g = 1; g <= kMaxPendingKeys + 8; ++g) key(carol, 2, g);
  bob.deliver();
  auto& q = bob.peer().callRuntime().pending;
  ASSERT_EQ(q.size(), 1 + kMaxPendingKeys);
  EXPECT_EQ(q.front().user, "alice");
  EXPECT_EQ(std::count_if(q.begin(), q.end(), [](const auto& k) { return k.user == "dave"; }), 0);
  EXPECT_EQ(q[1].generation, 9) << "carol's own oldest went";

  bob.room(id, 2, {{"bob", bob.id, 1}, {"alice", alice.id, 0}, {"carol", carol.id, 2}});
  EXPECT_TRUE(q.empty());
  const auto& installed = bob.media().installed;
  ASSERT_EQ(installed.size(), 1 + kMaxPendingKeys);
  EXPECT_EQ(installed[0].index, 0);
  EXPECT_EQ(installed[0].generation, 7);
}

TEST_F(CallsTest, HangupAllEndsLiveCallsAndLocksRingingOnes) {
  // Carol's call rings at alice; alice places her own call to bob beside it.
  CallDev carol(hub, carolAcct);
  carol.startDirect("alice");
  alice.startDirect("carol");
  ASSERT_TRUE(carol.eng->StartCall(bg(), "alice"));
  alice.deliver();
  std::string id = active();
  ASSERT_EQ(alice.peer().calls().size(), 2u);
  drain();
  carol.take();
  ASSERT_FALSE(alice.eng->HangupAll(bg()));
  auto evs = callEvents(alice);
  std::sort(evs.begin(), evs.end());
  EXPECT_EQ(evs, (std::vector<std::string>{"CALL_ENDED hangup", "CALL_ENDED locked"}));
  EXPECT_TRUE(alice.peer().calls().empty());
  // Bob hears the hangup; carol is not told: her call may still be taken on another of alice's devices.
  bob.deliver();
  EXPECT_EQ(callEvents(bob), (std::vector<std::string>{"CALL_ENDED hangup"}));
  carol.deliver();
  EXPECT_TRUE(callEvents(carol).empty());
  EXPECT_EQ(carol.only()->s.State, apipb::CALL_CONNECTING);
  (void)id;
}

TEST_F(CallsTest, HangupAllReturnsOnAServerThatDoesNotAnswer) {
  std::string id = active();
  drain();
  // Every request now waits until its context ends: without the limit of HangupAll each would take its full
  // request time, one after another.
  alice.net->hang.store(true);
  ASSERT_FALSE(alice.eng->HangupAll(bg()));
  EXPECT_EQ(callEvents(alice), (std::vector<std::string>{"CALL_ENDED hangup"}));
  EXPECT_TRUE(alice.peer().calls().empty());
  EXPECT_GE(alice.logged("call: signal fanout failed"), 1u);
  (void)id;
}

TEST_F(CallsTest, CommandErrors) {
  std::string ringing = ring();
  struct Case {
    const char* name;
    std::function<Error()> run;
    const base::Sentinel* wraps;
    std::string text;
  } cases[] = {
      {"start in an unknown conversation", [&] { return bob.eng->StartCall(bg(), "nobody").error(); },
       &base::ErrInvalidArgument, "invalid argument: unknown conversation"},
      {"accept of an unknown call",
       [&] { return bob.eng->AcceptCall(bg(), "0192f3c4-aaaa-4bbb-8ccc-0123456789ab").error(); }, &store::ErrNotFound,
       "store: not found: unknown call"},
      {"reject of an unknown call", [&] { return bob.eng->RejectCall(bg(), "x"); }, &store::ErrNotFound,
       "store: not found: unknown call"},
      {"hangup of an unknown call", [&] { return bob.eng->Hangup(bg(), "x"); }, &store::ErrNotFound,
       "store: not found: unknown call"},
      {"mute of an unknown call", [&] { return bob.eng->SetMute(bg(), "x", true).error(); }, &store::ErrNotFound,
       "store: not found: unknown call"},
      {"stats of a ringing call", [&] { return bob.eng->CallStats(bg(), ringing).error(); }, &store::ErrNotFound,
       "store: not found: unknown call"},
      {"reject of a call not ringing", [&] { return alice.eng->RejectCall(bg(), ringing); }, &base::ErrBadState,
       "bad state: call is not ringing"},
      {"accept of any other call while one is live",
       [&] { return alice.eng->AcceptCall(bg(), "0192f3c4-aaaa-4bbb-8ccc-0123456789ab").error(); }, &base::ErrBadState,
       "bad state: another call is in progress"},
      {"a second call", [&] { return alice.eng->StartCall(bg(), "bob").error(); }, &base::ErrBadState,
       "bad state: another call is in progress"},
  };
  // Alice's own call is live once its media started.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.run();
    EXPECT_TRUE(err.is(*c.wraps)) << err.text();
    EXPECT_EQ(err.text(), c.text);
  }
  // Accepting the live call itself answers its state and sends nothing.
  auto before = alice.net->count(wire::Request::kSend);
  auto same = alice.eng->AcceptCall(bg(), ringing);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->state(), apipb::CALL_CONNECTING);
  EXPECT_EQ(alice.net->count(wire::Request::kSend), before);
  // Mute is remembered while ringing and handed to the media when it starts.
  auto muted = bob.eng->SetMute(bg(), ringing, true);
  ASSERT_TRUE(muted);
  EXPECT_TRUE(muted->muted());
  ASSERT_TRUE(bob.eng->AcceptCall(bg(), ringing));
  EXPECT_TRUE(bob.media().muted);
}

TEST_F(CallsTest, StatsFollowTheRoom) {
  std::string id = active();
  bob.media().peers[0] = call::PeerStat{3, 120, 2};
  auto st = bob.eng->CallStats(bg(), id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->my_index(), 1u);
  EXPECT_EQ(st->my_generation(), 1u);
  ASSERT_EQ(st->peers_size(), 1);
  EXPECT_EQ(st->peers(0).username(), "alice");
  EXPECT_EQ(st->peers(0).frames_decoded(), 120u);
  EXPECT_EQ(st->peers(0).generation(), 3u);
}

// Another own device's removal leaves the call alone; this device's own removal ends it with its event,
// sending nothing, since nothing can go out any more.
TEST_F(CallsTest, OnlyThisDevicesRemovalEndsItsCall) {
  for (bool self : {false, true}) {
    SCOPED_TRACE(self ? "this device" : "another own device");
    std::string id = active();
    drain();
    auto media = bob.medias.back();
    auto sends = bob.net->count(wire::Request::kSend);
    auto leaves = bob.net->count(wire::Request::kCallLeave);
    bob.peer().push(bg(), [&] {
      wire::Push p;
      p.mutable_own_device_revoked()->set_device_id(self ? bob.id : "other");
      return p;
    }());
    EXPECT_EQ(bob.peer().calls().empty(), self);
    EXPECT_EQ(media->closed, self);
    EXPECT_EQ(callEvents(bob), self ? std::vector<std::string>{"CALL_ENDED removed"} : std::vector<std::string>{});
    EXPECT_EQ(bob.net->count(wire::Request::kSend), sends);
    EXPECT_EQ(bob.net->count(wire::Request::kCallLeave), leaves);
    if (!self) {
      ASSERT_FALSE(bob.eng->Hangup(bg(), id));  // still bob's call to end
      EXPECT_EQ(callEvents(bob), (std::vector<std::string>{"CALL_ENDED hangup"}));
      ASSERT_FALSE(alice.eng->Hangup(bg(), id));
      drain();
    }
  }
}

}  // namespace
}  // namespace quorl::engine
