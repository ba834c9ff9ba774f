// Groups between whole clients over the stand-in server, with every store on disk: three accounts, a second
// device of the creator, a fourth member added later, a member removed, one leaving, and restarts between.

#include <gtest/gtest.h>

#include <cstdio>

#include "core/engine/engine_harness.h"
#include "core/engine/engine_testing.h"
#include "core/group/senderkey.h"

namespace quorl::engine {
namespace {

using namespace std::chrono_literals;

class GroupIntegrationTest : public harness::StandInTest {
 protected:
  identity::Identity aliceAcct = newAccount("alice");

  static std::optional<store::Group> group(harness::Client& c, const std::string& id) {
    std::optional<store::Group> out;
    (void)c.run([&](const Context& ctx) {
      return c.engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        auto g = t.getGroup(id);
        if (g) out = *g;
        return Error();
      });
    });
    return out;
  }

  static uint32_t ownKeyId(harness::Client& c, const std::string& id) {
    uint32_t keyId = 0;
    (void)c.run([&](const Context& ctx) {
      return c.engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        auto k = t.ownSenderKey(id);
        if (!k) return k.error();
        auto sk = group::Unmarshal(k->state.span());
        if (!sk) return sk.error();
        keyId = sk->KeyID;
        sk->Wipe();
        return Error();
      });
    });
    return keyId;
  }

  static bool waitMembers(harness::Client& c, const std::string& id, std::vector<std::string> members, bool active) {
    return c.waitEvent([&](const apipb::Event& e) {
      if (!e.has_group_updated() || e.group_updated().group().group_id() != id) return false;
      const auto& g = e.group_updated().group();
      return std::vector<std::string>(g.members().begin(), g.members().end()) == members && g.active() == active;
    });
  }

  static bool hasText(harness::Client& c, const std::string& conv, const std::string& text) {
    for (const auto& m : c.messages(conv)) {
      if (m.body == text) return true;
    }
    return false;
  }

  static void send(harness::Client& c, const std::string& conv, const std::string& text) {
    auto m = c.sendText(conv, text);
    ASSERT_TRUE(m) << m.error().text();
  }
};

TEST_F(GroupIntegrationTest, MembersComeAndGoAndEveryDeviceFollows) {
  auto alice = registered("alice", aliceAcct);
  auto alice2 = client("alice2");
  ASSERT_FALSE(alice2->setUp(sameAccount(aliceAcct), false));
  auto bob = registered("bob", newAccount("bob"));
  auto carol = registered("carol", newAccount("carol"));
  auto dave = registered("dave", newAccount("dave"));
  for (auto* c : {alice.get(), alice2.get(), bob.get(), carol.get(), dave.get()}) {
    ASSERT_FALSE(c->start());
    ASSERT_TRUE(c->waitConnected());
  }

  std::string id;
  ASSERT_FALSE(alice->run([&](const Context& ctx) -> Error {
    auto conv = alice->engine().CreateGroup(ctx, "Team", {"bob", "carol"});
    if (!conv) return conv.error();
    id = conv->id;
    return Error();
  }));
  const std::vector<std::string> three{"alice", "bob", "carol"};
  for (auto* c : {alice2.get(), bob.get(), carol.get()}) {
    SCOPED_TRACE(c->username() + "/" + c->deviceId());
    ASSERT_TRUE(waitMembers(*c, id, three, true));
  }

  // Everyone, on every device, reads everyone.
  std::vector<std::pair<harness::Client*, std::string>> senders = {
      {alice.get(), "from alice"}, {alice2.get(), "from alice2"}, {bob.get(), "from bob"}, {carol.get(), "from carol"}};
  for (auto& [c, text] : senders) send(*c, id, text);
  for (auto* reader : {alice.get(), alice2.get(), bob.get(), carol.get()}) {
    for (auto& [c, text] : senders) {
      if (c == reader) continue;
      SCOPED_TRACE(reader->username() + "/" + reader->deviceId() + " reading " + text);
      EXPECT_TRUE(reader->waitMessage(text));
    }
  }
  auto bobView = bob->messages(id);
  auto fromCarol = std::find_if(bobView.begin(), bobView.end(), [](const auto& m) { return m.body == "from carol"; });
  ASSERT_NE(fromCarol, bobView.end());
  EXPECT_EQ(fromCarol->senderUser, "carol");

  // A restart in the middle changes nothing that was committed.
  bob->stop();
  ASSERT_FALSE(bob->start());
  ASSERT_TRUE(bob->waitConnected());
  EXPECT_TRUE(hasText(*bob, id, "from carol"));
  EXPECT_EQ(group(*bob, id)->members, three);

  // Dave joins and reads only what is sent after.
  send(*alice, id, "before dave");
  ASSERT_TRUE(carol->waitMessage("before dave"));
  ASSERT_FALSE(alice->run([&](const Context& ctx) { return alice->engine().AddMember(ctx, id, "dave"); }));
  const std::vector<std::string> four{"alice", "bob", "carol", "dave"};
  for (auto* c : {alice2.get(), bob.get(), carol.get(), dave.get()}) {
    SCOPED_TRACE(c->username() + "/" + c->deviceId());
    ASSERT_TRUE(waitMembers(*c, id, four, true));
  }
  send(*alice, id, "welcome dave");
  send(*bob, id, "hi dave");
  EXPECT_TRUE(dave->waitMessage("welcome dave"));
  EXPECT_TRUE(dave->waitMessage("hi dave"));
  EXPECT_FALSE(hasText(*dave, id, "before dave"));
  EXPECT_FALSE(hasText(*dave, id, "from alice"));

  // Bob is removed: a new sender key goes out with the next message, and bob reads nothing from then on.
  const uint32_t keyBefore = ownKeyId(*alice, id);
  alice->stop();  // the creator restarts between two changes
  ASSERT_FALSE(alice->start());
  ASSERT_TRUE(alice->waitConnected());
  ASSERT_FALSE(alice->run([&](const Context& ctx) { return alice->engine().RemoveMember(ctx, id, "bob"); }));
  const std::vector<std::string> withoutBob{"alice", "carol", "dave"};
  ASSERT_TRUE(waitMembers(*bob, id, withoutBob, false));
  ASSERT_TRUE(waitMembers(*alice2, id, withoutBob, true));
  send(*alice, id, "bob is gone");
  EXPECT_TRUE(carol->waitMessage("bob is gone"));
  EXPECT_TRUE(dave->waitMessage("bob is gone"));
  EXPECT_TRUE(alice2->waitMessage("bob is gone"));
  EXPECT_NE(ownKeyId(*alice, id), keyBefore);
  EXPECT_FALSE(hasText(*bob, id, "bob is gone"));
  EXPECT_FALSE(bob->sendText(id, "still here?"));

  // Carol leaves; the others learn it from the server.
  ASSERT_FALSE(carol->run([&](const Context& ctx) { return carol->engine().LeaveGroup(ctx, id); }));
  EXPECT_FALSE(group(*carol, id)->active);
  const std::vector<std::string> last{"alice", "dave"};
  for (auto* c : {alice.get(), alice2.get(), dave.get()}) {
    SCOPED_TRACE(c->username() + "/" + c->deviceId());
    EXPECT_TRUE(waitMembers(*c, id, last, true));
  }
  send(*dave, id, "just us");
  EXPECT_TRUE(alice->waitMessage("just us"));
  EXPECT_TRUE(alice2->waitMessage("just us"));
  EXPECT_FALSE(hasText(*carol, id, "just us"));
  EXPECT_EQ(group(*alice2, id)->members, group(*alice, id)->members);
}

// Under "only send to verified identities" a member from before the rule, never verified, would miss a new
// state: it would keep the old member list, never give a newcomer its sender key, and ignore the newcomer's
// texts. So nobody new joins while such a member is in the group; removals still go, since every member
// learns them from the server.
TEST_F(GroupIntegrationTest, NobodyJoinsWhileAMemberFromBeforeTheVerifiedOnlyRuleIsUnverified) {
  auto alice = registered("alice", aliceAcct);
  auto bob = registered("bob", newAccount("bob"));
  auto carol = registered("carol", newAccount("carol"));
  auto dave = registered("dave", newAccount("dave"));
  auto erin = registered("erin", newAccount("erin"));
  ASSERT_NO_FATAL_FAILURE(connectAll({alice.get(), bob.get(), carol.get(), dave.get(), erin.get()}));
  std::string id;
  ASSERT_FALSE(alice->run([&](const Context& ctx) -> Error {
    auto conv = alice->engine().CreateGroup(ctx, "Before the rule", {"bob", "dave", "erin"});
    if (!conv) return conv.error();
    id = conv->id;
    return Error();
  }));
  const std::vector<std::string> before{"alice", "bob", "dave", "erin"};
  for (auto* c : {bob.get(), dave.get(), erin.get()}) ASSERT_TRUE(waitMembers(*c, id, before, true)) << c->username();

  for (auto* c : {carol.get(), dave.get(), erin.get()}) {
    std::string code;
    ASSERT_FALSE(c->run([&](const Context& ctx) -> Error {
      auto own = c->engine().GetSecurity(ctx, "");
      if (!own) return own.error();
      code = own->own_fingerprint();
      return Error();
    }));
    ASSERT_FALSE(
        alice->run([&](const Context& ctx) { return alice->engine().VerifyIdentity(ctx, c->username(), code); }));
  }
  ASSERT_FALSE(alice->run([&](const Context& ctx) { return alice->engine().SetRequireVerified(ctx, true); }));
  auto change = [&](bool add, const std::string& who) {
    return alice->run([&](const Context& ctx) {
      return add ? alice->engine().AddMember(ctx, id, who) : alice->engine().RemoveMember(ctx, id, who);
    });
  };

  // Carol is verified, bob is not: refused with the rule's own error, before anything changed anywhere.
  Error refused = change(true, "carol");
  EXPECT_TRUE(refused.is(ErrUnverifiedRecipient)) << refused.text();
  EXPECT_EQ(refused.text(), "forbidden: verify recipient identity before sending");
  auto onServer = srv_->group(id);
  ASSERT_TRUE(onServer);
  EXPECT_EQ(std::vector<std::string>(onServer->members().begin(), onServer->members().end()), before);
  EXPECT_EQ(onServer->version(), 1u);
  EXPECT_EQ(group(*alice, id)->members, before);
  EXPECT_EQ(group(*alice, id)->version, 1u);
  EXPECT_FALSE(group(*carol, id));

  // Erin goes while bob stays: bob learns it from the server, and what he writes reaches the others but erin.
  Error removed = change(false, "erin");
  ASSERT_FALSE(removed) << removed.text();
  const std::vector<std::string> withoutErin{"alice", "bob", "dave"};
  for (auto* c : {bob.get(), dave.get()}) ASSERT_TRUE(waitMembers(*c, id, withoutErin, true)) << c->username();
  ASSERT_TRUE(waitMembers(*erin, id, withoutErin, false));
  send(*bob, id, "erin has gone");
  EXPECT_TRUE(alice->waitMessage("erin has gone"));
  EXPECT_TRUE(dave->waitMessage("erin has gone"));
  EXPECT_FALSE(hasText(*erin, id, "erin has gone"));

  // Bob himself may go, learning it from the server; then carol may join, and she and dave read each other.
  removed = change(false, "bob");
  ASSERT_FALSE(removed) << removed.text();
  ASSERT_TRUE(waitMembers(*bob, id, {"alice", "dave"}, false));
  Error added = change(true, "carol");
  ASSERT_FALSE(added) << added.text();
  const std::vector<std::string> after{"alice", "carol", "dave"};
  for (auto* c : {carol.get(), dave.get()}) ASSERT_TRUE(waitMembers(*c, id, after, true)) << c->username();
  send(*dave, id, "welcome carol");
  send(*carol, id, "thanks dave");
  EXPECT_TRUE(carol->waitMessage("welcome carol"));
  EXPECT_TRUE(dave->waitMessage("thanks dave"));
  EXPECT_TRUE(alice->waitMessage("thanks dave"));
  EXPECT_FALSE(hasText(*bob, id, "welcome carol"));
}

// A creator's device can sign any state, but no creator's engine makes one beyond the group limits: such a
// state is refused and logged, the stored group stays as it was, and an unknown group is not even parked.
// A state right at the limits (50 members, a name of 64 code points) is taken.
// Group messages that overtake their sender key wait for it in the store, acknowledged, and open once it comes;
// after ten minutes they become placeholders. Past the stand-in's push window as well: nothing queued behind
// them at the server waits for their key.
class KeyWaitTest : public GroupIntegrationTest {
 protected:
  void SetUp() override {
    GroupIntegrationTest::SetUp();
    // The stand-in makes every request durable before it answers; thousands of texts go faster in memory.
    srv_.reset();
    auto s = harness::quietServer(serverMemory_.path());
    ASSERT_TRUE(s) << s.error().text();
    srv_ = std::move(*s);
    alice = registered("alice", aliceAcct);
    bob = registered("bob", newAccount("bob"));
    bob->adjustDeps = [this](Deps& d) {
      d.Clock = clock;
      d.Timers = std::make_shared<harness::FastTimers>(20);  // the held-back key is tried again soon
      d.KeyWaitRows = keyWaitRows;
    };
    ASSERT_FALSE(alice->start());
    ASSERT_NO_FATAL_FAILURE(startBob());
    for (auto* c : {alice.get(), bob.get()}) ASSERT_TRUE(c->waitConnected());
    auto g = [&]() -> Result<store::Conversation> {
      std::optional<store::Conversation> out;
      Error err = alice->run([&](const Context& ctx) -> Error {
        auto r = alice->engine().CreateGroup(ctx, "late keys", {"bob"});
        if (!r) return r.error();
        out = *r;
        return Error();
      });
      if (err) return err;
      return *out;
    }();
    ASSERT_TRUE(g) << g.error().text();
    id = g->id;
    ASSERT_TRUE(waitMembers(*bob, id, {"alice", "bob"}, true));
  }

  // Every pairwise envelope from alice is refused (and so retried later) while `holdKeys` is set and fewer
  // than `groupMessages` group envelopes have come: her sender key arrives after her group messages.
  void startBob() {
    ASSERT_FALSE(bob->start([this](Engine& e) {
      EngineTestPeer(e).setFailEnvelope([this](const wire::Envelope& env) -> Error {
        if (env.type() == wire::ENVELOPE_GROUP) {
          ++groupSeen;
          return Error();
        }
        if (env.from_user() == "alice" && holdKeys && groupSeen < groupMessages) {
          return Error::msg("held back by the test");
        }
        return Error();
      });
    }));
  }

  // The stand-in goes before the memory that holds its files.
  void TearDown() override {
    alice2.reset();
    alice.reset();
    bob.reset();
    srv_.reset();
  }

  // From now until the test clears the stand-in's faults, bob's device lookups fail. Alice's new second device,
  // which bob has never looked up, then sends into a new group of alice's with bob (`id` from then on): each of
  // its sender keys waits unread in bob's retry list, while its group messages come through.
  void lateDevice() {
    testserver::Fault lookups;
    lookups.kind = wire::Request::kGetDevices;
    lookups.username = "bob";
    lookups.count = 1'000'000;
    srv_->inject(lookups);
    alice2 = client("alice2");
    ASSERT_FALSE(alice2->setUp(sameAccount(aliceAcct), false));
    ASSERT_FALSE(alice2->start());
    ASSERT_TRUE(alice2->waitConnected());
    ASSERT_FALSE(alice->run([&](const Context& ctx) -> Error {
      auto r = alice->engine().CreateGroup(ctx, "late device", {"bob"});
      if (!r) return r.error();
      id = r->id;
      return Error();
    }));
    for (auto* c : {bob.get(), alice2.get()}) ASSERT_TRUE(waitMembers(*c, id, {"alice", "bob"}, true));
  }

  // The next group text of `c` goes out under a new sender key, as after a change of the group's devices.
  static void newKey(harness::Client& c, const std::string& group) {
    ASSERT_FALSE(c.run([&](const Context& ctx) {
      return c.engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        auto own = t.ownSenderKey(group);
        if (!own) return own.error();
        return t.putOwnSenderKey(group, own->state.span(), "");
      });
    }));
  }

  // Bob's group texts from one sender, in the order he was shown them, each as often as he was shown it, and
  // the placeholders from that sender.
  std::pair<std::vector<std::string>, size_t> shownFrom(const std::string& sender) {
    std::vector<std::string> texts;
    size_t placeholders = 0;
    for (const auto& e : bob->events()) {
      if (!e.has_message_added()) continue;
      const auto& m = e.message_added().message();
      if (m.conv_id() != id || m.sender() != sender) continue;
      if (m.undecryptable()) {
        ++placeholders;
      } else {
        texts.push_back(m.text());
      }
    }
    return {texts, placeholders};
  }

  // `prefix` 0 .. n-1, in order.
  static std::vector<std::string> numbered(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  }

  // Bob's group messages: the texts and the placeholders.
  std::pair<size_t, size_t> bobsMessages() {
    size_t texts = 0, placeholders = 0;
    for (const auto& m : bob->messages(id)) (m.undecryptable ? placeholders : texts)++;
    return {texts, placeholders};
  }

  // Lets `d` pass on bob's clock, then has him look at what waits for a key, as his minute tick does. The clock
  // moves on his thread, behind the job that may still be holding a message: its wait starts before.
  void pass(std::chrono::minutes d) {
    ASSERT_FALSE(bob->run([&](const Context& ctx) {
      clock->advance(d);
      EngineTestPeer(bob->engine()).expireHeld(ctx);
      return Error();
    }));
  }

  // Alice's texts `prefix` 1 .. n-1 after her first (`prefix` 0, which makes and distributes her sender key),
  // sealed under her key as her engine would seal them and posted without waiting for the answers but the
  // last: once it is answered, the stand-in has queued them all.
  void sendMany(const std::string& prefix, int n) { sendMany(*alice, prefix, n); }
  void sendMany(harness::Client& from, const std::string& prefix, int n) {
    auto first = from.sendText(id, prefix + "0");
    ASSERT_TRUE(first) << first.error().text();
    // Sealed under the key its send made or used, once that send has gone.
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& m : from.messages(id)) {
            if (m.id == first->id) return m.status == store::MessageStatus::Sent;
          }
          return false;
        },
        30s));
    std::vector<wire::Request> reqs;
    ASSERT_FALSE(from.run([&](const Context& ctx) -> Error {
      EngineTestPeer peer(from.engine());
      return from.engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        auto own = t.ownSenderKey(id);
        if (!own) return own.error();
        auto key = group::Unmarshal(own->state.span());
        if (!key) return key.error();
        for (int i = 1; i < n; ++i) {
          content::Content c;
          c.mutable_text()->set_body(prefix + std::to_string(i));
          c.set_conv_id(id);
          c.set_sent_ts(1'700'000'000'000 + ++sentTs);
          const std::string msgId = peer.newMsgID();
          auto padded = padWithMsgID(base::bytesOf(c.SerializeAsString()), msgId);
          auto msg = key->Encrypt(from.username(), from.deviceId(), padded.span());
          if (!msg) return msg.error();
          wire::Request req;
          req.mutable_group_send()->set_group_id(id);
          req.mutable_group_send()->set_msg_id(msgId);
          req.mutable_group_send()->set_ciphertext(msg->SerializeAsString());
          reqs.push_back(std::move(req));
        }
        auto next = key->Marshal();
        key->Wipe();
        return t.putOwnSenderKey(id, next.span(), own->distributedTo);
      });
    }));
    ASSERT_FALSE(reqs.empty());
    for (size_t i = 0; i + 1 < reqs.size(); ++i) ASSERT_FALSE(from.engine().post(reqs[i]));
    ASSERT_FALSE(from.run([&](const Context& ctx) { return from.engine().call(ctx, reqs.back()).error(); }));
  }

  // Waits until `pred` holds, looking every 50 ms.
  static bool eventually(const std::function<bool()>& pred, std::chrono::seconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pred();
  }

  // The group envelopes the stand-in still holds for bob, unacknowledged.
  size_t groupQueuedForBob() {
    auto q = srv_->queue("bob", bob->deviceId());
    return std::count_if(q.begin(), q.end(), [](const wire::Envelope& e) { return e.type() == wire::ENVELOPE_GROUP; });
  }

  // How many times bob was shown each of his group texts.
  std::map<std::string, int> shownInGroup() {
    std::map<std::string, int> out;
    for (const auto& e : bob->events()) {
      if (e.has_message_added() && e.message_added().message().conv_id() == id) {
        ++out[e.message_added().message().text()];
      }
    }
    return out;
  }

  size_t held() {
    size_t n = 0;
    (void)bob->run([&](const Context&) {
      n = EngineTestPeer(bob->engine()).heldForKey();
      return Error();
    });
    return n;
  }

  TempDir serverMemory_;
  int64_t keyWaitRows = 0;  // bob's bound on waiting messages (0: the engine's)
  int64_t sentTs = 0;
  std::shared_ptr<harness::SkewedClock> clock = std::make_shared<harness::SkewedClock>();
  std::atomic<bool> holdKeys{false};
  std::atomic<int> groupSeen{0}, groupMessages{1};
  std::unique_ptr<harness::Client> alice, bob, alice2;
  std::string id;
};

TEST_F(KeyWaitTest, AMessageThatOvertookItsKeyOpensWhenTheKeyComes) {
  holdKeys = true;
  ASSERT_NO_FATAL_FAILURE(send(*alice, id, "overtaken"));
  ASSERT_TRUE(bob->waitMessage("overtaken", 30s));
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{1, 0}));
  EXPECT_EQ(held(), 0u);
}

TEST_F(KeyWaitTest, AfterTenMinutesAWaitingMessageBecomesAPlaceholder) {
  holdKeys = true;
  groupMessages = 1'000'000;  // the key does not come
  auto late = alice->sendText(id, "too late");
  ASSERT_TRUE(late) << late.error().text();
  ASSERT_TRUE(eventually([&] { return held() == 1; }, 30s));
  ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(9)));
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{0, 0}));
  EXPECT_EQ(held(), 1u);
  EXPECT_TRUE(eventually([&] { return groupQueuedForBob() == 0; }, 10s)) << "a waiting message is acknowledged";
  ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(1)));
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{0, 1}));
  EXPECT_EQ(held(), 0u);
}

// More texts overtake their key than the stand-in pushes unacknowledged (its window, 4,096), and a direct text
// from carol is queued behind them. Each waits in bob's store, acknowledged, so carol's text comes through at
// once; when alice's key comes a minute later, every one of them opens, none lost, none shown twice.
TEST_F(KeyWaitTest, MoreTextsThanTheServersWindowAllOpenOnceTheKeyComes) {
  constexpr size_t kTexts = 4300;
  static_assert(kTexts > testserver::kPushWindow);
  auto carol = registered("carol", newAccount("carol"));
  ASSERT_NO_FATAL_FAILURE(connectAll({carol.get()}));
  ASSERT_FALSE(carol->startDirect("bob"));
  holdKeys = true;
  groupMessages = 1'000'000;  // the test lets the key through
  ASSERT_NO_FATAL_FAILURE(sendMany("late key ", static_cast<int>(kTexts)));
  ASSERT_NO_FATAL_FAILURE(send(*carol, "bob", "behind them"));
  EXPECT_TRUE(bob->waitMessage("behind them", 60s)) << "carol's text waited for alice's key";
  ASSERT_TRUE(eventually([&] { return held() == kTexts; }, 60s)) << held();
  EXPECT_TRUE(eventually([&] { return groupQueuedForBob() == 0; }, 10s)) << "every one is acknowledged";
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{0, 0}));

  clock->advance(std::chrono::minutes(1));
  holdKeys = false;
  ASSERT_TRUE(eventually([&] { return bobsMessages().first == kTexts; }, 180s)) << bobsMessages().first;
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{kTexts, 0}));
  EXPECT_EQ(held(), 0u);
  auto shown = shownInGroup();
  EXPECT_EQ(shown.size(), kTexts);
  for (const auto& [text, times] : shown) EXPECT_EQ(times, 1) << text;
}

// The same backlog whose key never comes, queued while bob is away, holds back no one: carol's text behind it
// shows within seconds of his return, and ten minutes after they came the waiting texts become placeholders,
// every one of them.
TEST_F(KeyWaitTest, ABacklogWhoseKeyNeverComesHoldsBackNoOneAndBecomesPlaceholders) {
  constexpr size_t kTexts = 4300;
  auto carol = registered("carol", newAccount("carol"));
  ASSERT_NO_FATAL_FAILURE(connectAll({carol.get()}));
  ASSERT_FALSE(carol->startDirect("bob"));
  holdKeys = true;
  groupMessages = 1'000'000;  // the key does not come
  bob->stop();
  ASSERT_NO_FATAL_FAILURE(sendMany("lost key ", static_cast<int>(kTexts)));
  ASSERT_NO_FATAL_FAILURE(send(*carol, "bob", "not held back"));
  ASSERT_TRUE(eventually([&] { return srv_->queue("bob", bob->deviceId()).size() > kTexts; }, 30s));
  const auto back = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(startBob());
  EXPECT_TRUE(bob->waitMessage("not held back", 60s)) << "carol's text waited for alice's key";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
  RecordProperty("third_text_ms", static_cast<int>(took.count()));
  ASSERT_TRUE(eventually([&] { return held() == kTexts; }, 60s)) << held();
  EXPECT_TRUE(eventually([&] { return groupQueuedForBob() == 0; }, 10s)) << "every one is acknowledged";

  ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(9)));
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{0, 0}));
  ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(1)));
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{0, kTexts}));
  EXPECT_EQ(held(), 0u);
}

// A sender key replaced twice while more than a batch of texts under the first still waits: when bob's lookups
// come back, the three keys are stored in one job, and every text under each of them opens, once, in its
// key's order; none becomes a placeholder.
TEST_F(KeyWaitTest, TextsOfAKeyReplacedTwiceWhileTheyWaitAllOpen) {
  constexpr int kFirst = 2 * static_cast<int>(kKeyWaitBatch) + 50, kLater = 30;
  ASSERT_NO_FATAL_FAILURE(lateDevice());
  ASSERT_NO_FATAL_FAILURE(sendMany(*alice2, "one ", kFirst));
  ASSERT_NO_FATAL_FAILURE(newKey(*alice2, id));
  ASSERT_NO_FATAL_FAILURE(sendMany(*alice2, "two ", kLater));
  ASSERT_NO_FATAL_FAILURE(newKey(*alice2, id));
  ASSERT_NO_FATAL_FAILURE(sendMany(*alice2, "three ", kLater));
  const size_t total = kFirst + 2 * kLater;
  ASSERT_TRUE(eventually([&] { return held() == total; }, 60s)) << held();
  EXPECT_TRUE(eventually([&] { return groupQueuedForBob() == 0; }, 10s)) << "every one is acknowledged";
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{0, 0}));

  srv_->clearFaults();
  ASSERT_TRUE(eventually([&] { return bobsMessages().first == total; }, 120s)) << bobsMessages().first;
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{total, 0}));
  EXPECT_EQ(held(), 0u);
  auto [texts, placeholders] = shownFrom("alice");
  EXPECT_EQ(placeholders, 0u);
  ASSERT_EQ(texts.size(), total) << "each shown once";
  for (const auto& [prefix, n] : std::vector<std::pair<std::string, int>>{{"one ", kFirst}, {"two ", kLater},
                                                                         {"three ", kLater}}) {
    std::vector<std::string> ofKey;
    std::copy_if(texts.begin(), texts.end(), std::back_inserter(ofKey),
                 [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    EXPECT_EQ(ofKey, numbered(prefix, n)) << prefix;
  }
}

// More texts of one key than its chain opens ahead of itself wait and, its key still missing, become
// placeholders at the end of their ten minutes; later texts of the same key, sent five minutes in, open when
// the key comes two minutes after those expired: only a text's own expiry makes it a placeholder.
TEST_F(KeyWaitTest, TextsBehindAnExpiredBacklogOpenWhenTheKeyComes) {
  constexpr int kExpired = static_cast<int>(group::kMaxSkip) + 100, kLater = 20;
  ASSERT_NO_FATAL_FAILURE(lateDevice());
  ASSERT_NO_FATAL_FAILURE(sendMany(*alice2, "expired ", kExpired));
  ASSERT_TRUE(eventually([&] { return held() == static_cast<size_t>(kExpired); }, 60s)) << held();
  ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(5)));
  ASSERT_NO_FATAL_FAILURE(sendMany(*alice2, "later ", kLater));
  ASSERT_TRUE(eventually([&] { return held() == static_cast<size_t>(kExpired + kLater); }, 60s)) << held();
  ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(5)));
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{0, kExpired}));
  EXPECT_EQ(held(), static_cast<size_t>(kLater));
  ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(2)));

  srv_->clearFaults();
  ASSERT_TRUE(eventually([&] { return held() == 0; }, 60s)) << held();
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{kLater, kExpired}));
  auto [texts, placeholders] = shownFrom("alice");
  EXPECT_EQ(texts, numbered("later ", kLater));
  EXPECT_EQ(placeholders, static_cast<size_t>(kExpired));
}

// Strangers flood bob with well-formed group messages of keys nobody has: in groups he does not know (one
// stranger's own server group naming him, and many made-up ones) and in a group he knows but they are not in.
// Only their shares of his table wait; then a member's texts, whose key is late, all wait and open.
TEST_F(KeyWaitTest, AStrangersFloodCrowdsOutNoMembersLateTexts) {
  keyWaitRows = 1000;  // the table's bound, and every share with it, cut to a thousandth
  const store::WaitShares shares = keyWaitShares(keyWaitRows, 0, false);
  bob->stop();
  ASSERT_NO_FATAL_FAILURE(startBob());
  ASSERT_TRUE(bob->waitConnected());
  ASSERT_NO_FATAL_FAILURE(lateDevice());
  auto mallory = registered("mallory", newAccount("mallory"));
  ASSERT_NO_FATAL_FAILURE(connectAll({mallory.get()}));

  testserver::Select toBob;
  toBob.username = "bob";
  int pushed = 0;
  auto junk = [&](const std::string& from, const std::string& device, const std::string& group) {
    content::SenderKeyMessage m;
    m.set_key_id(0x5eed0000u + static_cast<uint32_t>(pushed % 7));
    m.set_iteration(static_cast<uint32_t>(pushed));
    m.set_ciphertext(std::string(48, '\x42'));
    m.set_sig(std::string(64, '\x17'));
    wire::Push p;
    auto* env = p.mutable_deliver();
    env->set_msg_id("junk-" + std::to_string(++pushed));
    env->set_from_user(from);
    env->set_from_device(device);
    env->set_type(wire::ENVELOPE_GROUP);
    env->set_group_id(group);
    env->set_ciphertext(m.SerializeAsString());
    env->set_server_ts(1'700'000'000'000 + pushed);
    ASSERT_EQ(srv_->push(toBob, p), 1u);
  };
  auto hex32 = [](int n) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", n);
    return std::string(buf);
  };
  // Mallory's own server group, naming bob: the stand-in asks him nothing.
  ASSERT_FALSE(mallory->run([&](const Context& ctx) -> Error {
    auto r = mallory->engine().CreateGroup(ctx, "junk", {"bob"});
    return r ? Error() : r.error();
  }));
  std::string malloryGroup;
  for (const auto& g : srv_->groupIds()) {
    if (g != id && srv_->group(g)->creator() == "mallory") malloryGroup = g;
  }
  ASSERT_FALSE(malloryGroup.empty());
  const int kOwnGroup = 400, kMadeUp = 800, kKnownGroup = 100;
  for (int i = 0; i < kOwnGroup; ++i) ASSERT_NO_FATAL_FAILURE(junk("mallory", mallory->deviceId(), malloryGroup));
  for (int i = 0; i < kMadeUp; ++i) {
    const std::string stranger = std::vector<std::string>{"trudy", "oscar", "eve"}[i % 3];
    ASSERT_NO_FATAL_FAILURE(junk(stranger, hex32(i % 11), "g-" + hex32(1000 + i % 40)));
  }
  for (int i = 0; i < kKnownGroup; ++i) ASSERT_NO_FATAL_FAILURE(junk("mallory", mallory->deviceId(), id));
  static_assert(kOwnGroup + kMadeUp + kKnownGroup > 1000, "the flood fills the whole table");
  // Pushed last, the junk in bob's own group shows at once as unreadable, each piece once: nothing of a
  // stranger's waits for a key there.
  ASSERT_TRUE(eventually([&] { return shownFrom("mallory").second == static_cast<size_t>(kKnownGroup); }, 60s))
      << shownFrom("mallory").second;
  EXPECT_TRUE(shownFrom("mallory").first.empty());
  const size_t flood = held();
  EXPECT_EQ(flood, static_cast<size_t>(shares.unknownGroups.rows)) << "the strangers' share, and no more";

  constexpr int kTexts = 150;  // within a member's share
  static_assert(kTexts < 1000 / kKeyWaitSenderShare);
  ASSERT_NO_FATAL_FAILURE(sendMany(*alice2, "member ", kTexts));
  ASSERT_TRUE(eventually([&] { return held() == flood + static_cast<size_t>(kTexts); }, 60s)) << held();
  EXPECT_EQ(shownFrom("alice").second, 0u);

  srv_->clearFaults();
  ASSERT_TRUE(eventually([&] { return shownFrom("alice").first.size() == static_cast<size_t>(kTexts); }, 60s))
      << shownFrom("alice").first.size();
  auto [texts, placeholders] = shownFrom("alice");
  EXPECT_EQ(texts, numbered("member ", kTexts));
  EXPECT_EQ(placeholders, 0u);
  EXPECT_EQ(held(), flood);
  // The strangers' waits end at their time, leaving nothing behind in groups bob does not know.
  ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(10)));
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{kTexts, kKnownGroup}));
}

TEST_F(GroupIntegrationTest, SignedStatesBeyondTheLimitsAreRefused) {
  auto alice = registered("alice", aliceAcct);
  auto bob = registered("bob", newAccount("bob"));
  auto logMu = std::make_shared<std::mutex>();
  auto refusals = std::make_shared<int>(0);
  bob->adjustDeps = [logMu, refusals](Deps& d) {
    d.Log = base::Logger(
        [logMu, refusals](std::string_view line) {
          std::lock_guard lk(*logMu);
          if (line.find("group state refused") != line.npos) ++*refusals;
        },
        base::Level::Info);
  };
  ASSERT_NO_FATAL_FAILURE(connectAll({alice.get(), bob.get()}));
  std::string id;
  ASSERT_FALSE(alice->run([&](const Context& ctx) -> Error {
    auto conv = alice->engine().CreateGroup(ctx, "Team", {"bob"});
    if (!conv) return conv.error();
    id = conv->id;
    return Error();
  }));
  ASSERT_TRUE(waitMembers(*bob, id, {"alice", "bob"}, true));

  auto members = [](size_t n) {
    std::vector<std::string> m{"alice", "bob"};
    for (size_t i = 1; m.size() < n; ++i) m.push_back("member" + std::to_string(100 + i));
    return m;
  };
  auto times = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string unknownGroup = "g-" + std::string(32, 'a');
  struct Case {
    const char* name;
    std::string group;
    std::string title;
    std::vector<std::string> members;
  } cases[] = {
      {"51 members", id, "Team", members(51)},
      {"a name of 65 code points", id, times("\xc3\xa9", 65), members(2)},
      {"a member that is not a username", id, "Team", {"alice", "bob", "Not A User!"}},
      {"a member not in normal form", id, "Team", {"alice", "bob", "Carol"}},
      {"an unknown group with 51 members", unknownGroup, "Team", members(51)},
  };
  auto sendState = [&](const content::GroupState& st) {
    content::Content c;
    *c.mutable_group_ctrl()->mutable_state() = st;
    ASSERT_FALSE(alice->run([&](const Context& ctx) {
      EngineTestPeer peer(alice->engine());
      return peer.sendFanout(ctx, peer.newMsgID(), {"bob"}, bytes(c.SerializeAsString()));
    }));
  };
  uint64_t version = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    content::GroupState st;
    ASSERT_FALSE(alice->run([&](const Context&) {
      st = EngineTestPeer(alice->engine()).signGroupState(c.group, c.title, c.members, version++);
      return Error();
    }));
    ASSERT_NO_FATAL_FAILURE(sendState(st));
  }
  // A state at the limits, sent after the others, is taken: by then bob has handled them all.
  const std::vector<std::string> fifty = members(50);
  content::GroupState atLimits;
  ASSERT_FALSE(alice->run([&](const Context&) {
    atLimits = EngineTestPeer(alice->engine()).signGroupState(id, times("\xf0\x9f\x99\x82", 64), fifty, version);
    return Error();
  }));
  ASSERT_NO_FATAL_FAILURE(sendState(atLimits));
  ASSERT_TRUE(waitMembers(*bob, id, fifty, true));
  // Bob's group only ever was the one alice created and the one at the limits.
  for (const auto& e : bob->events()) {
    if (!e.has_group_updated() || e.group_updated().group().group_id() != id) continue;
    const auto& u = e.group_updated().group();
    const std::vector<std::string> got(u.members().begin(), u.members().end());
    const bool first = u.name() == "Team" && got == std::vector<std::string>{"alice", "bob"};
    const bool last = u.name() == times("\xf0\x9f\x99\x82", 64) && got == fifty;
    EXPECT_TRUE(first || last) << "a refused state was stored: " << got.size() << " members";
  }
  EXPECT_EQ(group(*bob, id)->version, version);
  EXPECT_FALSE(group(*bob, unknownGroup));
  std::lock_guard lk(*logMu);
  EXPECT_EQ(*refusals, static_cast<int>(std::size(cases)));
}

}  // namespace
}  // namespace quorl::engine
