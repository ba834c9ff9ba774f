// Groups between whole clients over the stand-in server, with every store on disk: three accounts, a second
// device of the creator, a fourth member added later, a member removed, one leaving, and restarts between.

#include <gtest/gtest.h>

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
