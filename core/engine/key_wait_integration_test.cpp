// Group messages that come before their sender key, between whole clients over the stand-in server with every
// store on disk: they wait in the receiver's store, acknowledged, for the key or for their own expiry, whatever
// the server queued behind them, however often the key is replaced meanwhile, and whatever strangers send.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/base/scope.h"
#include "core/engine/engine_harness.h"
#include "core/engine/engine_testing.h"
#include "core/group/senderkey.h"
#include "proto/fields.h"

namespace quorl::engine {
namespace {

using namespace std::chrono_literals;
using harness::eventually;

// Group messages that overtake their sender key wait for it in the store, acknowledged, and open once it comes;
// after ten minutes they become placeholders. Past the stand-in's push window as well: nothing queued behind
// them at the server waits for their key.
class KeyWaitTest : public harness::StandInTest {
 protected:
  void SetUp() override {
    harness::StandInTest::SetUp();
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
      d.Log = base::Logger(
          [this](std::string_view line) {
            std::lock_guard lk(logMu);
            bobLog.emplace_back(line);
          },
          base::Level::Info);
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

  static bool waitMembers(harness::Client& c, const std::string& id, std::vector<std::string> members, bool active) {
    return c.waitEvent([&](const apipb::Event& e) {
      if (!e.has_group_updated() || e.group_updated().group().group_id() != id) return false;
      const auto& g = e.group_updated().group();
      return std::vector<std::string>(g.members().begin(), g.members().end()) == members && g.active() == active;
    });
  }

  static void send(harness::Client& c, const std::string& conv, const std::string& text) {
    auto m = c.sendText(conv, text);
    ASSERT_TRUE(m) << m.error().text();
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
  void lateDevice(std::vector<std::string> others = {"bob"}) {
    ASSERT_NO_FATAL_FAILURE(failLookups());
    ASSERT_NO_FATAL_FAILURE(createGroup(*alice, "late device", others));
    std::vector<std::string> members = others;
    members.push_back("alice");
    std::sort(members.begin(), members.end());
    for (auto* c : {bob.get(), alice2.get()}) ASSERT_TRUE(waitMembers(*c, id, members, true));
  }

  // Bob's device lookups fail from now on, until the test clears the stand-in's faults; alice's second device,
  // which bob has never looked up, is started.
  void failLookups() {
    failForBob(wire::Request::kGetDevices);
    alice2 = client("alice2");
    ASSERT_FALSE(alice2->setUp(sameAccount(aliceAcct), false));
    ASSERT_FALSE(alice2->start());
    ASSERT_TRUE(alice2->waitConnected());
  }

  // Bob's requests of this kind fail from now on, until the test clears the stand-in's faults.
  void failForBob(wire::Request::BodyCase kind) {
    testserver::Fault fault;
    fault.kind = kind;
    fault.username = "bob";
    fault.count = 1'000'000;
    srv_->inject(fault);
  }

  // `by` creates a group with `others`: `id` from then on.
  void createGroup(harness::Client& by, const std::string& name, const std::vector<std::string>& others) {
    ASSERT_FALSE(by.run([&](const Context& ctx) -> Error {
      auto r = by.engine().CreateGroup(ctx, name, others);
      if (!r) return r.error();
      id = r->id;
      return Error();
    }));
  }

  // Whether bob logged a line holding `text`.
  bool bobLogged(std::string_view text) {
    std::lock_guard lk(logMu);
    return std::any_of(bobLog.begin(), bobLog.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }

  // Bob's group conversations.
  size_t bobsGroups() {
    size_t n = 0;
    (void)bob->run([&](const Context& ctx) {
      return bob->engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        auto groups = t.listGroups();
        if (!groups) return groups.error();
        n = groups->size();
        return Error();
      });
    });
    return n;
  }

  // A well-formed group message under a key nobody has, pushed to bob as `from` (device `device`) would send it
  // in `group`.
  void junk(const std::string& from, const std::string& device, const std::string& group) {
    pushToBob(from, device, group,
              junkMessage(0x5eed0000u + static_cast<uint32_t>(pushed % 7), static_cast<uint32_t>(pushed)));
  }

  static std::string hex32(int n) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", n);
    return std::string(buf);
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
        auto key = test::storedOwnKey(t, id);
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
          reqs.push_back(groupSend(msgId, msg->SerializeAsString()));
        }
        auto next = key->Marshal();
        key->Wipe();
        return t.putOwnSenderKey(id, next.span(), own->distributedTo);
      });
    }));
    ASSERT_NO_FATAL_FAILURE(postAll(from, reqs));
  }

  wire::Request groupSend(const std::string& msgId, const std::string& ciphertext) const {
    wire::Request req;
    req.mutable_group_send()->set_group_id(id);
    req.mutable_group_send()->set_msg_id(msgId);
    req.mutable_group_send()->set_ciphertext(ciphertext);
    return req;
  }

  void postAll(harness::Client& from, const std::vector<wire::Request>& reqs) {
    ASSERT_FALSE(reqs.empty());
    Error e = harness::postGroupSends(*srv_, from, reqs);
    ASSERT_FALSE(e) << e.text();
  }

  // Bob's group checks fail from now on, until the test clears the stand-in's faults. Alice creates a group with
  // bob, whose state stays pending with him, and sends `texts` texts in it ("pending 0" on), which wait for it.
  void textsOfAPendingGroup(int texts) {
    failForBob(wire::Request::kGetGroup);
    ASSERT_NO_FATAL_FAILURE(createGroup(*alice, "pending", {"bob"}));
    ASSERT_NO_FATAL_FAILURE(sendMany("pending ", texts));
    EXPECT_TRUE(eventually([&] { return held() == static_cast<size_t>(texts); }, 120s)) << held();
    ASSERT_TRUE(bobLogged("pending group verify failed"));
  }

  void newMemberBeforeHerAdd(bool known);
  void newGroupBeforeItsState(int64_t rows, int texts);

  // `from`'s texts `prefix` 0 .. n-1 all open, once, in order, with `placeholders` placeholders beside them
  // and nothing left waiting; then kLive live texts of the same key open after them.
  static constexpr int kLive = 5;
  void allOpenThenLive(harness::Client& from, const std::string& prefix, int n, int64_t placeholders) {
    const auto shown = [&] { return shownFrom(from.username()); };
    EXPECT_TRUE(eventually([&] { return shown().first.size() == static_cast<size_t>(n); }, 240s))
        << shown().first.size() << " open, " << shown().second << " placeholders";
    ASSERT_NO_FATAL_FAILURE(sendMany(from, "live ", kLive));
    EXPECT_TRUE(eventually([&] { return shown().first.size() == static_cast<size_t>(n + kLive); }, 60s))
        << shown().first.size() << " open, " << shown().second << " placeholders";
    auto want = numbered(prefix, n);
    for (const auto& t : numbered("live ", kLive)) want.push_back(t);
    EXPECT_EQ(shown(), (std::pair<std::vector<std::string>, size_t>{want, static_cast<size_t>(placeholders)}));
    EXPECT_EQ(held(), 0u);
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

  // `c`'s own sender key in `group`, as it stands.
  static group::SenderKey ownKey(harness::Client& c, const std::string& group) {
    group::SenderKey out;
    EXPECT_FALSE(c.run([&](const Context& ctx) {
      return c.engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        auto key = test::storedOwnKey(t, group);
        if (!key) return key.error();
        out = std::move(*key);
        return Error();
      });
    }));
    return out;
  }

  // The messages of test::unopenable from `from`'s device, serialised.
  static std::vector<std::string> unopenable(const group::SenderKey& own, const harness::Client& from,
                                             uint32_t iteration, int n) {
    std::vector<std::string> out;
    for (const auto& m : test::unopenable(own, from.username(), from.deviceId(), iteration, n)) {
      out.push_back(m.SerializeAsString());
    }
    return out;
  }

  // Posts sender-key messages from `from` into the group `id`, each under a new id.
  void postGroup(harness::Client& from, const std::vector<std::string>& ciphertexts) {
    std::vector<wire::Request> reqs;
    for (const auto& c : ciphertexts) reqs.push_back(groupSend(EngineTestPeer(from.engine()).newMsgID(), c));
    ASSERT_NO_FATAL_FAILURE(postAll(from, reqs));
  }

  // Waits until bob holds `key` of alice2's in the group `id`.
  bool keyStored(uint32_t keyId) { return keyStored({id, "alice", alice2->deviceId(), keyId}); }
  bool keyStored(const store::SenderKeyRef& key) {
    return eventually([&] { return keyHeld(key); }, 60s);
  }
  // Whether bob holds the key now.
  bool keyHeld(const store::SenderKeyRef& key) {
    bool held = false;
    (void)bob->run([&](const Context& ctx) {
      return bob->engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        held = static_cast<bool>(t.peerSenderKey(key.groupId, key.username, key.deviceId, key.keyId));
        return Error();
      });
    });
    return held;
  }

  // A group envelope pushed to bob as the stand-in would deliver it from `from` on `device`, under a new id;
  // and a sender-key message of key `keyId` whose signature and body are junk.
  void pushToBob(const std::string& from, const std::string& device, const std::string& group,
                 const std::string& ciphertext) {
    wire::Push p;
    auto* env = p.mutable_deliver();
    env->set_msg_id("pushed-" + std::to_string(++pushed));
    env->set_from_user(from);
    env->set_from_device(device);
    env->set_type(wire::ENVELOPE_GROUP);
    env->set_group_id(group);
    env->set_ciphertext(ciphertext);
    env->set_server_ts(1'700'000'000'000 + pushed);
    testserver::Select toBob;
    toBob.username = "bob";
    ASSERT_EQ(srv_->push(toBob, p), 1u);
  }
  static std::string junkMessage(uint32_t keyId, uint32_t iteration) {
    content::SenderKeyMessage m;
    m.set_key_id(keyId);
    m.set_iteration(iteration);
    m.set_ciphertext(std::string(48, '\x42'));
    m.set_sig(std::string(64, '\x17'));
    return m.SerializeAsString();
  }

  // Whether bob keeps a note of given-up messages of alice2's key in the group `id`.
  bool noted(uint32_t keyId) {
    bool out = false;
    EXPECT_FALSE(bob->run([&](const Context& ctx) {
      return bob->engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        auto note = t.keyExpiry(store::SenderKeyRef{id, "alice", alice2->deviceId(), keyId});
        if (!note) return note.error();
        out = note->has_value();
        return Error();
      });
    }));
    return out;
  }

  identity::Identity aliceAcct = newAccount("alice");
  TempDir serverMemory_;
  int64_t keyWaitRows = 0;  // bob's bound on waiting messages (0: the engine's)
  int64_t sentTs = 0;
  int pushed = 0;  // envelopes pushed to bob by pushToBob
  std::shared_ptr<harness::SkewedClock> clock = std::make_shared<harness::SkewedClock>();
  std::atomic<bool> holdKeys{false};
  std::atomic<int> groupSeen{0}, groupMessages{1};
  std::unique_ptr<harness::Client> alice, bob, alice2;
  std::string id;
  std::mutex logMu;
  std::vector<std::string> bobLog;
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

// Three sender keys of alice's reach bob out of the order she sent them in, as when the older ones waited in his
// retry list: the newest first, then the two before it, with nothing waiting for any of them. Bob keeps a device's
// two newest keys, newest by when they were sent: her current key stays, and her next text under it opens.
TEST_F(KeyWaitTest, KeysThatComeOutOfOrderKeepTheSendersCurrentKey) {
  std::vector<group::SenderKey> keys;
  for (int i = 0; i < 3; ++i) keys.push_back(group::NewOwn(id));
  auto wipe = base::ScopeExit([&] {
    for (auto& k : keys) k.Wipe();
  });
  const int64_t sentAt =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      10'000;
  auto stored = [&](const group::SenderKey& k) { return keyHeld({id, "alice", alice->deviceId(), k.KeyID}); };
  for (int i : {2, 0, 1}) {
    content::Content c;
    *c.mutable_group_ctrl()->mutable_sender_key() = keys[i].Distribution();
    std::optional<wire::Push> p;
    ASSERT_FALSE(alice->run([&](const Context& ctx) -> Error {
      EngineTestPeer peer(alice->engine());
      const std::string msgId = peer.newMsgID();
      auto padded = padWithMsgID(base::bytesOf(c.SerializeAsString()), msgId);
      auto env = peer.seal(ctx, "bob", bob->deviceId(), padded.span(), msgId);
      if (!env) return env.error();
      env->set_server_ts(sentAt + i);
      p.emplace();
      *p->mutable_deliver() = *env;
      return Error();
    }));
    protofields::wipeMessage(c);
    testserver::Select toBob;
    toBob.username = "bob";
    ASSERT_EQ(srv_->push(toBob, *p), 1u);
    ASSERT_TRUE(keyStored({id, "alice", alice->deviceId(), keys[i].KeyID})) << "key " << i;
  }
  EXPECT_TRUE(stored(keys[2])) << "the sender's current key";
  EXPECT_TRUE(stored(keys[1])) << "the key before it";
  EXPECT_FALSE(stored(keys[0])) << "an older one, which nothing waits for";

  content::Content text;
  text.mutable_text()->set_body("under the newest key");
  text.set_conv_id(id);
  const std::string msgId = EngineTestPeer(alice->engine()).newMsgID();
  auto padded = padWithMsgID(base::bytesOf(text.SerializeAsString()), msgId);
  auto msg = keys[2].Encrypt("alice", alice->deviceId(), padded.span());
  ASSERT_TRUE(msg) << msg.error().text();
  ASSERT_NO_FATAL_FAILURE(postAll(*alice, {groupSend(msgId, msg->SerializeAsString())}));
  EXPECT_TRUE(bob->waitMessage("under the newest key", 30s));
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
  for (const auto& [prefix, n] :
       std::vector<std::pair<std::string, int>>{{"one ", kFirst}, {"two ", kLater}, {"three ", kLater}}) {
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
  EXPECT_FALSE(noted(ownKey(*alice2, id).KeyID)) << "the chain is past the note's furthest step";
}

// The same expired backlog, but its key comes when nothing of it waits any more: alice's texts after it come
// live, past more than 2,000 steps of her chain that were given up unread, and each opens, once, in order.
TEST_F(KeyWaitTest, TextsAfterAnExpiredBacklogOpenWhenTheyComeAfterTheKey) {
  constexpr int kExpired = static_cast<int>(group::kMaxSkip) + 100, kLater = 20;
  ASSERT_NO_FATAL_FAILURE(lateDevice());
  ASSERT_NO_FATAL_FAILURE(sendMany(*alice2, "expired ", kExpired));
  ASSERT_TRUE(eventually([&] { return held() == static_cast<size_t>(kExpired); }, 60s)) << held();
  ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(10)));
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{0, kExpired}));
  EXPECT_EQ(held(), 0u);
  ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(2)));

  // The key comes, with nothing waiting for it.
  srv_->clearFaults();
  ASSERT_TRUE(keyStored(ownKey(*alice2, id).KeyID));

  ASSERT_NO_FATAL_FAILURE(sendMany(*alice2, "later ", kLater));
  ASSERT_TRUE(eventually([&] { return bobsMessages().first + bobsMessages().second == kExpired + kLater; }, 60s))
      << bobsMessages().first << " " << bobsMessages().second;
  EXPECT_EQ(held(), 0u) << "they came live, after their key";
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{kLater, kExpired}));
  auto [texts, placeholders] = shownFrom("alice");
  EXPECT_EQ(texts, numbered("later ", kLater));
  EXPECT_EQ(placeholders, static_cast<size_t>(kExpired));
  EXPECT_FALSE(noted(ownKey(*alice2, id).KeyID)) << "the chain is past the note's furthest step";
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
  // Pushed last, the junk in bob's own group waits only until the server says mallory is not in it: then it
  // goes, shown nowhere.
  ASSERT_TRUE(eventually([&] { return bobLogged("the server does not list dropped"); }, 60s));
  ASSERT_TRUE(eventually([&] { return held() == static_cast<size_t>(shares.unknownGroups.rows); }, 60s)) << held();
  EXPECT_EQ(shownFrom("mallory"), (std::pair<std::vector<std::string>, size_t>{{}, 0}));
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
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{kTexts, 0}));
}

// Alice adds carol from her second device, which bob has not looked up (his lookups fail), so the state waits in
// his retry list while carol's 20 texts come; carol is `known` to bob or not, so her key comes at once or waits
// in his retry list too. The texts wait, acknowledged (the server lists carol: she is about to be added); once
// the lookups work again, all 20 open, once, in order, and so do her next 5.
void KeyWaitTest::newMemberBeforeHerAdd(bool known) {
  constexpr int kTexts = 20;
  auto carol = registered("carol", newAccount("carol"));
  ASSERT_NO_FATAL_FAILURE(connectAll({carol.get()}));
  if (known) {
    ASSERT_FALSE(carol->startDirect("bob"));
    ASSERT_NO_FATAL_FAILURE(send(*carol, "bob", "known"));
    ASSERT_TRUE(bob->waitMessage("known", 30s));
  }
  ASSERT_NO_FATAL_FAILURE(lateDevice());
  ASSERT_FALSE(alice2->run([&](const Context& ctx) { return alice2->engine().AddMember(ctx, id, "carol"); }));
  ASSERT_TRUE(waitMembers(*carol, id, {"alice", "bob", "carol"}, true));
  ASSERT_NO_FATAL_FAILURE(sendMany(*carol, "before add ", kTexts));
  EXPECT_TRUE(eventually([&] { return held() == static_cast<size_t>(kTexts); }, 60s)) << held();
  EXPECT_TRUE(eventually([&] { return groupQueuedForBob() == 0; }, 10s)) << "every one is acknowledged";

  srv_->clearFaults();
  ASSERT_TRUE(waitMembers(*bob, id, {"alice", "bob", "carol"}, true));
  ASSERT_NO_FATAL_FAILURE(allOpenThenLive(*carol, "before add ", kTexts, 0));
}

// A new member's texts before bob has the state that adds her all open.
TEST_F(KeyWaitTest, ANewMembersTextsBeforeHerAddAllOpen) { newMemberBeforeHerAdd(false); }

// The same add, but carol is known to bob, so her key comes at once, long before alice's state: the key is kept
// though the stored member list does not show her yet.
TEST_F(KeyWaitTest, AKeyThatComesBeforeItsSendersAddIsKept) { newMemberBeforeHerAdd(true); }

// Alice's second device, which bob has not looked up, creates a group with him and sends `texts` texts while
// its state waits in his retry list (his table bounded to `rows` rows, 0: the engine's bound). As many as a
// group not stored holds wait, acknowledged, and open once the state comes; those past it are given up at once
// and show as placeholders once the group is stored, none lost; the sender's later texts of the same key open.
void KeyWaitTest::newGroupBeforeItsState(int64_t rows, int texts) {
  if (rows > 0) {
    keyWaitRows = rows;
    bob->stop();
    ASSERT_NO_FATAL_FAILURE(startBob());
    ASSERT_TRUE(bob->waitConnected());
  }
  const int64_t room =
      std::min<int64_t>(texts, keyWaitShares(rows > 0 ? rows : kMaxWaitingForKey, 0, false).group.rows);
  ASSERT_NO_FATAL_FAILURE(failLookups());
  ASSERT_NO_FATAL_FAILURE(createGroup(*alice2, "late state", {"bob"}));
  ASSERT_NO_FATAL_FAILURE(sendMany(*alice2, "early ", texts));
  EXPECT_TRUE(eventually([&] { return held() == static_cast<size_t>(room); }, 120s)) << held();
  EXPECT_TRUE(eventually([&] { return groupQueuedForBob() == 0; }, 30s)) << "every one is acknowledged";

  srv_->clearFaults();
  ASSERT_TRUE(waitMembers(*bob, id, {"alice", "bob"}, true));
  ASSERT_NO_FATAL_FAILURE(allOpenThenLive(*alice2, "early ", static_cast<int>(room), texts - room));
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{room + kLive, texts - room}));
}

// A new group's 4,300 texts (past the stand-in's push window) all wait for its state, and all open.
TEST_F(KeyWaitTest, ANewGroupsTextsBeforeItsStateAllOpen) {
  static_assert(4300 > testserver::kPushWindow);
  newGroupBeforeItsState(0, 4300);
}

// With bob's table cut to a thousand rows a group not stored holds 1/20 of it (50 rows): the 70 texts past
// that show as placeholders once the group is stored.
TEST_F(KeyWaitTest, TextsGivenUpBeforeTheirGroupCameShowOnceItIsStored) { newGroupBeforeItsState(1000, 120); }

// Alice creates a group with bob while bob's group checks fail: its state stays pending, and the texts she
// sends then wait for it. The check is tried again while they wait, not only at the next connection: once the
// server answers, the state is stored and every text opens, with no reconnect.
TEST_F(KeyWaitTest, APendingGroupsTextsOpenOnceItsCheckSucceeds) {
  constexpr int kTexts = 2500;
  ASSERT_NO_FATAL_FAILURE(textsOfAPendingGroup(kTexts));
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{0, 0}));
  const size_t groupsBefore = bobsGroups();

  srv_->clearFaults();
  EXPECT_TRUE(eventually([&] { return shownFrom("alice").first.size() == static_cast<size_t>(kTexts); }, 240s))
      << shownFrom("alice").first.size() << " open, " << shownFrom("alice").second << " placeholders";
  EXPECT_EQ(shownFrom("alice").first, numbered("pending ", kTexts));
  EXPECT_EQ(shownFrom("alice").second, 0u);
  EXPECT_EQ(bobsGroups(), groupsBefore + 1);
  EXPECT_EQ(held(), 0u);
}

// The same, but the texts' wait runs out while the check still fails: they are given up before their group came,
// and nothing waits for the group any more. The check goes on while what was given up waits to be shown: once the
// server answers, the state is stored, the texts show as placeholders in it, and her later texts open, with no
// reconnect.
TEST_F(KeyWaitTest, APendingGroupsTextsGivenUpShowOnceItsCheckSucceeds) {
  constexpr int kTexts = 30;
  ASSERT_NO_FATAL_FAILURE(textsOfAPendingGroup(kTexts));
  ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(11)));
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{0, 0}));

  srv_->clearFaults();
  EXPECT_TRUE(eventually([&] { return shownFrom("alice").second == static_cast<size_t>(kTexts); }, 120s))
      << shownFrom("alice").second << " placeholders";
  ASSERT_NO_FATAL_FAILURE(allOpenThenLive(*alice, "pending ", 0, kTexts));
}

// A pending group that the server turns out not to list bob in (alice removes him before his check gets
// through): it does not exist for him, and the texts that waited for it go with it, shown nowhere.
TEST_F(KeyWaitTest, ARejectedPendingGroupsTextsAreDropped) {
  constexpr int kTexts = 30;
  failForBob(wire::Request::kGetGroup);
  auto carol = registered("carol", newAccount("carol"));
  const size_t groupsBefore = bobsGroups();
  ASSERT_NO_FATAL_FAILURE(createGroup(*alice, "pending", {"bob", "carol"}));
  ASSERT_NO_FATAL_FAILURE(sendMany("pending ", kTexts));
  EXPECT_TRUE(eventually([&] { return held() == static_cast<size_t>(kTexts); }, 60s)) << held();
  Error removed = alice->run([&](const Context& ctx) { return alice->engine().RemoveMember(ctx, id, "bob"); });
  ASSERT_FALSE(removed) << removed.text();

  srv_->clearFaults();
  EXPECT_TRUE(eventually([&] { return bobLogged("pending group state rejected"); }, 60s));
  EXPECT_TRUE(eventually([&] { return held() == 0; }, 60s)) << held();
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{0, 0}));
  EXPECT_EQ(bobsGroups(), groupsBefore);
}

// Bob's table cut to a thousand rows: a stored group holds 2/5 (400), each sender 1/5 (200), and inside a
// group's share each sender keeps a reserve of 1/50 of it (8). Carol and dave fill the group's whole share with
// texts of keys that never come, each within her fifth; erin and frank do the same in another group: four
// senders at their fifths, 800 rows. Alice's late-key texts still wait, in her reserve, and all open. Filling
// the whole table takes a fifth sender at her share (the table's total is five fifths); four never can.
TEST_F(KeyWaitTest, TwoMembersFillingTheirGroupLeaveAThirdMembersTextsRoom) {
  keyWaitRows = 1000;
  const store::WaitShares shares = keyWaitShares(keyWaitRows, 0, true);
  ASSERT_EQ(shares.group.rows, 2 * shares.sender.rows);
  constexpr int kTexts = 5;
  ASSERT_LE(kTexts, shares.reserve.rows);
  std::vector<std::unique_ptr<harness::Client>> others;
  for (const char* name : {"carol", "dave", "erin", "frank"}) others.push_back(registered(name, newAccount(name)));
  bob->stop();
  ASSERT_NO_FATAL_FAILURE(startBob());
  ASSERT_TRUE(bob->waitConnected());
  ASSERT_NO_FATAL_FAILURE(createGroup(*alice, "other", {"bob", "erin", "frank"}));
  ASSERT_TRUE(waitMembers(*bob, id, {"alice", "bob", "erin", "frank"}, true));
  const std::string other = id;
  ASSERT_NO_FATAL_FAILURE(lateDevice({"bob", "carol", "dave"}));

  for (const auto& [sender, group] : std::vector<std::pair<std::string, std::string>>{
           {"carol", id}, {"dave", id}, {"erin", other}, {"frank", other}}) {
    for (int64_t i = 0; i < shares.sender.rows; ++i) ASSERT_NO_FATAL_FAILURE(junk(sender, hex32(7), group));
  }
  const auto flood = static_cast<size_t>(4 * shares.sender.rows);
  EXPECT_TRUE(eventually([&] { return held() == flood; }, 60s)) << held();
  ASSERT_NO_FATAL_FAILURE(sendMany(*alice2, "member ", kTexts));
  EXPECT_TRUE(eventually([&] { return held() + shownFrom("alice").second == flood + kTexts; }, 60s)) << held();
  EXPECT_EQ(shownFrom("alice").second, 0u) << "given up at once";

  srv_->clearFaults();
  EXPECT_TRUE(eventually([&] { return shownFrom("alice").first.size() == static_cast<size_t>(kTexts); }, 60s))
      << shownFrom("alice").first.size();
  EXPECT_EQ(shownFrom("alice"), (std::pair<std::vector<std::string>, size_t>{numbered("member ", kTexts), 0}));
  EXPECT_EQ(held(), flood);
}

// A sender the server does not list in a stored group (a real account, her messages well formed) is settled as
// not a member once the server says so: her texts go, shown nowhere, with a line in the log; a member's texts
// beside them open.
TEST_F(KeyWaitTest, ANonMembersTextsInAStoredGroupAreDroppedOnceTheServerSaysSo) {
  constexpr int kJunk = 40;
  auto mallory = registered("mallory", newAccount("mallory"));
  ASSERT_NO_FATAL_FAILURE(connectAll({mallory.get()}));
  for (int i = 0; i < kJunk; ++i) ASSERT_NO_FATAL_FAILURE(junk("mallory", mallory->deviceId(), id));
  ASSERT_NO_FATAL_FAILURE(send(*alice, id, "member"));
  ASSERT_TRUE(bob->waitMessage("member", 30s));
  EXPECT_TRUE(eventually([&] { return bobLogged("the server does not list dropped"); }, 60s));
  EXPECT_TRUE(eventually([&] { return held() == 0; }, 30s)) << held();
  EXPECT_EQ(shownFrom("mallory"), (std::pair<std::vector<std::string>, size_t>{{}, 0}));
  EXPECT_EQ(bobsMessages(), (std::pair<size_t, size_t>{1, 0}));
}

// A late key's backlog past its sender's share of the table: what waits opens when the key comes, the rest
// shows as unreadable at once, and the sender's later texts, more than 2,000 steps past what bob's chain
// reached, still open, each once, in order: what was given up at once is noted as an expiry is. With
// strangers' notes of groups bob does not have filling the notes kept (their bound cut with the table's), a
// member's note stays all the same.
class KeyWaitBacklogTest : public KeyWaitTest, public ::testing::WithParamInterface<int> {};

TEST_P(KeyWaitBacklogTest, TextsAfterABacklogPastTheSendersShareOpen) {
  const int strangers = GetParam();
  keyWaitRows = 1000;  // a sender's share: 200 rows; the notes kept for others than members: 100
  const int share = static_cast<int>(keyWaitShares(keyWaitRows, 0, true).sender.rows);
  const int kBacklog = share + static_cast<int>(group::kMaxSkip) + 100, kLater = 20;
  bob->stop();
  ASSERT_NO_FATAL_FAILURE(startBob());
  ASSERT_TRUE(bob->waitConnected());
  ASSERT_NO_FATAL_FAILURE(lateDevice());
  ASSERT_NO_FATAL_FAILURE(sendMany(*alice2, "backlog ", kBacklog));
  ASSERT_TRUE(eventually([&] { return shownFrom("alice").second == static_cast<size_t>(kBacklog - share); }, 60s))
      << shownFrom("alice").second;
  EXPECT_EQ(held(), static_cast<size_t>(share));
  const uint32_t keyId = ownKey(*alice2, id).KeyID;
  srv_->clearFaults();
  ASSERT_TRUE(keyStored(keyId));
  ASSERT_TRUE(eventually([&] { return shownFrom("alice").first.size() == static_cast<size_t>(share); }, 60s))
      << shownFrom("alice").first.size();

  if (strangers > 0) {
    // Strangers' one-message keys, each in a group bob does not have, wait and end unread: each leaves a note.
    for (int a = 0; a < strangers; ++a) {
      for (int k = 0; k < static_cast<int>(store::kKeyExpiriesPerSender); ++k) {
        ASSERT_NO_FATAL_FAILURE(pushToBob("stranger" + std::to_string(a), std::string(32, 'd'), "g-" + hex32(pushed),
                                          junkMessage(static_cast<uint32_t>(k), 0)));
      }
    }
    ASSERT_TRUE(eventually([&] { return held() == static_cast<size_t>(pushed); }, 60s)) << held();
    ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(10)));
    EXPECT_EQ(held(), 0u);
    ASSERT_FALSE(bob->run([&](const Context& ctx) {
      EngineTestPeer(bob->engine()).maintainSecurity(ctx);
      return Error();
    }));
  }

  ASSERT_NO_FATAL_FAILURE(sendMany(*alice2, "later ", kLater));
  ASSERT_TRUE(eventually([&] { return shownFrom("alice").first.size() == static_cast<size_t>(share + kLater); }, 60s))
      << shownFrom("alice").first.size() << " of " << share + kLater << " texts";
  auto [texts, placeholders] = shownFrom("alice");
  std::vector<std::string> want = numbered("backlog ", share);
  for (const auto& t : numbered("later ", kLater)) want.push_back(t);
  EXPECT_EQ(texts, want);
  EXPECT_EQ(placeholders, static_cast<size_t>(kBacklog - share));
  EXPECT_EQ(held(), 0u);
  EXPECT_FALSE(noted(keyId)) << "the chain is past the note's furthest step";
}

// Without strangers, and with three accounts' notes (192) where 100 are kept for others than members: more
// than enough to push out any note that is not a member's.
INSTANTIATE_TEST_SUITE_P(Strangers, KeyWaitBacklogTest, ::testing::Values(0, 3));

// What messages that lie far ahead of their key's chain cost bob: each walk along a chain is at most 2,000
// steps past what bob himself gave up of that key, and no walk is made twice, however the messages come
// (waiting for their key, in a group bob does not have, or live after a note). The signer chooses the steps:
// 200 messages at a gap of 99,990, validly signed, whose bodies do not open.
class ChainWalkTest : public KeyWaitTest {
 protected:
  static constexpr int kHostile = 200;
  static constexpr uint32_t kGap = 99'990;

  // The chain steps taken while `run` lets `received` messages reach bob and waits for them to be handled.
  void expectBounded(int received, const std::function<void()>& run) {
    const uint64_t before = group::ChainStepsTaken();
    ASSERT_NO_FATAL_FAILURE(run());
    const uint64_t steps = group::ChainStepsTaken() - before;
    RecordProperty("chain_steps", std::to_string(steps));
    EXPECT_LE(steps, static_cast<uint64_t>(received) * (1 + group::kMaxSkip))
        << "a walk past what bob gave up of the key, or one made twice";
  }
};

TEST_F(ChainWalkTest, MessagesThatWaitedForTheirKey) {
  ASSERT_NO_FATAL_FAILURE(lateDevice());
  ASSERT_NO_FATAL_FAILURE(sendMany(*alice2, "first ", 2));
  const group::SenderKey own = ownKey(*alice2, id);
  ASSERT_NO_FATAL_FAILURE(postGroup(*alice2, unopenable(own, *alice2, own.Iteration + kGap, kHostile)));
  ASSERT_TRUE(eventually([&] { return held() == static_cast<size_t>(kHostile + 2); }, 60s)) << held();
  expectBounded(kHostile + 3, [&] {
    srv_->clearFaults();
    ASSERT_TRUE(eventually([&] { return held() == 0; }, 300s)) << held();
  });
  EXPECT_EQ(shownFrom("alice"), (std::pair<std::vector<std::string>, size_t>{numbered("first ", 2), kHostile}));
}

TEST_F(ChainWalkTest, MessagesOfAGroupNotStored) {
  auto mallory = registered("mallory", newAccount("mallory"));
  ASSERT_NO_FATAL_FAILURE(connectAll({mallory.get()}));
  const std::string made = "g-00000000000000000000000000c0ffee";
  group::SenderKey own = group::NewOwn(made);
  for (const auto& c : unopenable(own, *mallory, kGap, kHostile)) {
    ASSERT_NO_FATAL_FAILURE(pushToBob("mallory", mallory->deviceId(), made, c));
  }
  ASSERT_TRUE(eventually([&] { return held() == static_cast<size_t>(kHostile); }, 60s)) << held();
  expectBounded(kHostile + 1, [&] {
    content::Content c;
    *c.mutable_group_ctrl()->mutable_sender_key() = own.Distribution();
    const std::string dist = c.SerializeAsString();
    ASSERT_FALSE(mallory->run([&](const Context& ctx) {
      EngineTestPeer peer(mallory->engine());
      return peer.sendSingle(ctx, peer.newMsgID(), "bob", bob->deviceId(), base::bytesOf(dist));
    }));
    // The key is here, the group is not: nothing is opened, so nothing is walked, until the wait is over.
    ASSERT_TRUE(keyStored({made, "mallory", mallory->deviceId(), own.KeyID}));
    EXPECT_EQ(held(), static_cast<size_t>(kHostile));
    ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(10)));
    ASSERT_TRUE(eventually([&] { return held() == 0; }, 300s)) << held();
  });
  own.Wipe();
}

TEST_F(ChainWalkTest, LiveMessagesAfterANote) {
  ASSERT_NO_FATAL_FAILURE(lateDevice());
  ASSERT_NO_FATAL_FAILURE(sendMany(*alice2, "first ", 2));
  const group::SenderKey own = ownKey(*alice2, id);
  // One message the sender placed just short of the gap waits and ends unread: the note says how far.
  ASSERT_NO_FATAL_FAILURE(postGroup(*alice2, unopenable(own, *alice2, own.Iteration + kGap - 1, 1)));
  ASSERT_TRUE(eventually([&] { return held() == 3; }, 60s)) << held();
  ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(10)));
  ASSERT_EQ(held(), 0u);
  srv_->clearFaults();
  ASSERT_TRUE(keyStored(own.KeyID));
  const std::vector<std::string> hostile = unopenable(own, *alice2, own.Iteration + kGap, kHostile);
  expectBounded(kHostile, [&] {
    ASSERT_NO_FATAL_FAILURE(postGroup(*alice2, hostile));
    ASSERT_TRUE(eventually([&] { return shownFrom("alice").second == static_cast<size_t>(kHostile + 3); }, 300s))
        << shownFrom("alice").second;
  });
}

// Near the usual gap, where each message may walk: the first walks it, the chain moves past it although its
// body does not open, and every later one at the same step is behind the chain and costs nothing. Fifty come
// together, so that they share intake transactions.
TEST_F(ChainWalkTest, AWalkIsNeverMadeTwice) {
  constexpr uint32_t kNear = group::kMaxSkip - 10;
  constexpr int kHostile = 50;
  ASSERT_NO_FATAL_FAILURE(send(*alice, id, "first"));
  ASSERT_TRUE(bob->waitMessage("first", 30s));
  const group::SenderKey own = ownKey(*alice, id);
  const std::vector<std::string> hostile = unopenable(own, *alice, own.Iteration + kNear, kHostile);
  const uint64_t before = group::ChainStepsTaken();
  ASSERT_NO_FATAL_FAILURE(postGroup(*alice, hostile));
  ASSERT_TRUE(eventually([&] { return shownFrom("alice").second == static_cast<size_t>(kHostile); }, 300s))
      << shownFrom("alice").second;
  const uint64_t steps = group::ChainStepsTaken() - before;
  RecordProperty("chain_steps", std::to_string(steps));
  EXPECT_LE(steps, uint64_t{kNear} + 1) << "one walk over the gap, and none again";
}

}  // namespace
}  // namespace quorl::engine
