// Groups on the scripted server: the creator's limits, the rules for received signed states, pending groups,
// the server's member list that only shrinks, and sends under one sender key until the device set changes.

#include <gtest/gtest.h>

#include <set>

#include "core/engine/engine_testing.h"
#include "core/group/senderkey.h"
#include "core/store/testing.h"

namespace quorl::engine {
namespace {

using test::bg;
using test::Dev;
using test::t0;

std::vector<std::string> names(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(100 + i));
  return out;
}

TEST(GroupHelpers, WithoutKeepsOrderAndAbsence) {
  EXPECT_EQ(without(std::vector<std::string>{"b", "a", "b", "c"}, "b"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(without(std::nullopt, "b"), std::nullopt);
}

TEST(GroupHelpers, NormalizeMembers) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;  // empty: an error
    const char* error;
  } cases[] = {
      {{" Bob ", "carol", "bob"}, {"alice", "bob", "carol"}, nullptr},        {{"ALICE"}, {"alice"}, nullptr},
      {{"bob", "no way"}, {}, "invalid argument: invalid member \"no way\""}, {names("u", 49), {}, nullptr},
      {names("u", 50), {}, "invalid argument: at most 50 members"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    auto r = normalizeMembers("alice", c.in);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_TRUE(r.error().is(base::ErrInvalidArgument));
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    if (!c.want.empty()) {
      EXPECT_EQ(*r, c.want);
    }
    EXPECT_TRUE(std::is_sorted(r->begin(), r->end()));
  }
}

TEST(GroupHelpers, ServerMembersOnlyShrink) {
  store::Group stored{"g-x", "n", "alice", std::vector<std::string>{"alice", "bob", "carol"}, 3, true};
  auto info = [](std::string creator, std::vector<std::string> members) {
    wire::GroupInfo g;
    g.set_creator(std::move(creator));
    for (auto& m : members) g.add_members(m);
    g.set_version(9);
    return g;
  };
  struct Case {
    const char* name;
    std::optional<wire::GroupInfo> server;
    std::string own;
    std::optional<std::vector<std::string>> members;  // none: unchanged
    bool active;
  } cases[] = {
      {"same list", info("alice", {"alice", "bob", "carol"}), "alice", std::nullopt, true},
      {"an extra member adds nobody", info("alice", {"alice", "bob", "carol", "dave"}), "alice", std::nullopt, true},
      {"a missing member is removed", info("alice", {"alice", "carol"}), "alice",
       std::vector<std::string>{"alice", "carol"}, true},
      {"own user missing deactivates", info("alice", {"alice", "bob"}), "carol",
       std::vector<std::string>{"alice", "bob"}, false},
      {"another creator changes nothing", info("mallory", {"mallory"}), "alice", std::nullopt, true},
      {"no record changes nothing", std::nullopt, "alice", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = applyServerMembers(c.server ? &*c.server : nullptr, c.own, stored);
    if (!c.members) {
      EXPECT_FALSE(next);
      continue;
    }
    ASSERT_TRUE(next);
    EXPECT_EQ(next->members, c.members);
    EXPECT_EQ(next->active, c.active);
    EXPECT_EQ(next->version, 3u);
    EXPECT_EQ(next->name, "n");
  }
}

TEST(GroupHelpers, TargetsHashIgnoresOrder) {
  std::vector<Target> a{{"bob", "1"}, {"alice", "2"}};
  std::vector<Target> b{{"alice", "2"}, {"bob", "1"}};
  EXPECT_EQ(targetsHash(a), targetsHash(b));
  EXPECT_NE(targetsHash(a), targetsHash({{"bob", "1"}}));
  EXPECT_EQ(targetsHash({}).size(), 64u);
}

class GroupTest : public ::testing::Test {
 protected:
  FakeHub hub;
  identity::Identity aliceAcct = newAccount("alice");
  Dev alice{hub, aliceAcct, t0()};
  identity::Identity bobAcct = newAccount("bob");
  Dev bob{hub, bobAcct, t0()};
  Dev carol{hub, newAccount("carol"), t0()};

  std::string create(const std::vector<std::string>& members, const std::string& name = "Team") {
    return alice.createGroup(name, members);
  }

  static std::optional<store::Group> group(Dev& d, const std::string& id) {
    std::optional<store::Group> out;
    d.inTx([&](store::Tx& t) -> Error {
      auto g = t.getGroup(id);
      if (g) out = *g;
      return g || g.error().is(store::ErrNotFound) ? Error() : g.error();
    });
    return out;
  }

  // A state sealed pairwise from `from` to every device of `to`, as a peer's device would send it.
  static void sendState(Dev& from, Dev& to, const content::GroupState& s) {
    content::Content c;
    *c.mutable_group_ctrl()->mutable_state() = s;
    const std::string id = from.peer().newMsgID();
    auto padded = padWithMsgID(bytes(c.SerializeAsString()), id);
    auto env = from.peer().seal(bg(), to.user, to.id, padded.span(), id);
    ASSERT_TRUE(env) << env.error().text();
    to.peer().envelope(bg(), *env);
  }

  static std::vector<content::SenderKeyMessage> groupSends(Dev& d) {
    std::vector<content::SenderKeyMessage> out;
    for (const auto& r : d.net->sent(wire::Request::kGroupSend)) {
      content::SenderKeyMessage m;
      EXPECT_TRUE(m.ParseFromString(r.group_send().ciphertext()));
      out.push_back(m);
    }
    return out;
  }
};

TEST_F(GroupTest, CreateChecksNameAndMembersBeforeAnyRequest) {
  std::string emoji64, emoji65;
  for (int i = 0; i < 64; ++i) emoji64 += "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes each
  emoji65 = emoji64 + "\xF0\x9F\x98\x80";
  struct Case {
    std::string name;
    std::vector<std::string> members;
    const char* error;  // null: created
  } cases[] = {
      {emoji64, {"bob"}, nullptr},
      {emoji65, {"bob"}, "invalid argument: group name must be 1..64 characters"},
      {" \t\u3000 ", {"bob"}, "invalid argument: group name must be 1..64 characters"},
      {"Team", {}, "invalid argument: a group needs at least one other member"},
      {"Team", {" Alice "}, "invalid argument: a group needs at least one other member"},
      {"Team", names("u", 50), "invalid argument: at most 50 members"},
      {"Team", {"bob", "x"}, "invalid argument: invalid member \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + std::to_string(c.members.size()));
    const size_t before = alice.net->requests.size();
    auto r = alice.eng->CreateGroup(bg(), c.name, c.members);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(alice.net->requests.size(), before);
    } else {
      EXPECT_TRUE(r) << r.error().text();
    }
  }
  // 49 others fit, and blanks around the name are not stored.
  auto r = alice.eng->CreateGroup(bg(), "  Big  ", names("u", 49));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->title, "Big");
  auto g = group(alice, r->id);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->members->size(), 50u);
  EXPECT_EQ(g->version, 1u);
  EXPECT_TRUE(g->active);
}

// Group messages whose sender key has not come wait for it in the store, acknowledged at once, however many
// come and in whatever order the server brings them; once the key is here they open in its chain's order, a
// batch at a time, and later ones of the same key wait behind those still waiting. None is lost, none doubled.
TEST_F(GroupTest, MessagesWaitForTheirKeyInTheStoreAndOpenInOrder) {
  constexpr int kTexts = 260;  // more than a batch
  struct Case {
    const char* name;
    bool reversed;
  } cases[] = {{"in order", false}, {"in reverse", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = create({"bob"}, c.name);
    bob.deliver();  // the group's state
    for (int i = 0; i < kTexts + 1; ++i) alice.send(id, std::string(c.name) + " " + std::to_string(i));
    alice.peer().flush(bg());
    std::vector<wire::Envelope> key, messages;
    for (auto& e : hub.take(bob.user, bob.id)) (e.type() == wire::ENVELOPE_GROUP ? messages : key).push_back(e);
    ASSERT_EQ(messages.size(), kTexts + 1u);
    ASSERT_FALSE(key.empty());
    const wire::Envelope last = messages.back();  // it comes after the key
    messages.pop_back();
    if (c.reversed) std::reverse(messages.begin(), messages.end());
    auto counts = [&] {
      size_t texts = 0, placeholders = 0;
      for (const auto& m : bob.messages(id)) (m.undecryptable ? placeholders : texts)++;
      return std::pair{texts, placeholders};
    };

    const size_t acked = hub.acks(bob.user, bob.id).size();
    for (const auto& e : messages) bob.peer().envelope(bg(), e);  // they overtake the key
    bob.peer().envelope(bg(), messages.front());                  // and one comes twice
    EXPECT_EQ(bob.peer().heldForKey(), static_cast<size_t>(kTexts));
    EXPECT_EQ(counts(), (std::pair<size_t, size_t>{0, 0}));
    EXPECT_EQ(hub.acks(bob.user, bob.id).size(), acked + kTexts + 1) << "each is acknowledged once stored";

    bob.take();
    for (const auto& e : key) bob.peer().envelope(bg(), e);
    EXPECT_EQ(counts(), (std::pair<size_t, size_t>{static_cast<size_t>(kKeyWaitBatch), 0}));
    bob.peer().envelope(bg(), last);  // queued behind those of its key that still wait
    EXPECT_EQ(bob.peer().heldForKey(), static_cast<size_t>(kTexts - kKeyWaitBatch + 1));
    bob.peer().runJobs(bg());  // the next batches
    EXPECT_EQ(bob.peer().heldForKey(), 0u);
    EXPECT_EQ(counts(), (std::pair<size_t, size_t>{kTexts + 1, 0}));
    std::vector<std::string> shown;
    for (const auto& e : bob.ofCase(apipb::Event::kMessageAdded)) shown.push_back(e.message_added().message().text());
    ASSERT_EQ(shown.size(), kTexts + 1u) << "none shown twice";
    for (int i = 0; i <= kTexts; ++i) {
      EXPECT_EQ(shown[static_cast<size_t>(i)], std::string(c.name) + " " + std::to_string(i));
    }
    EXPECT_EQ(bob.outboxRows(), 0u);
  }
}

// The wait is dated in the store, so a restart neither ends it nor starts it again: ten minutes after they came,
// the messages whose key never came become placeholders, a batch at a time.
TEST_F(GroupTest, WaitingMessagesBecomePlaceholdersTenMinutesAfterTheyCameAcrossARestart) {
  const std::string id = create({"bob"});
  bob.deliver();  // the group's state
  for (int i = 0; i < 201; ++i) alice.send(id, "n" + std::to_string(i));
  alice.peer().flush(bg());
  std::vector<wire::Envelope> messages;
  for (auto& e : hub.take(bob.user, bob.id)) {
    if (e.type() == wire::ENVELOPE_GROUP) messages.push_back(e);  // the key is lost
  }
  ASSERT_EQ(messages.size(), 201u);
  auto placeholders = [&] {
    size_t n = 0;
    for (const auto& m : bob.messages(id)) n += m.undecryptable;
    return n;
  };
  for (size_t i = 0; i < 200; ++i) bob.peer().envelope(bg(), messages[i]);
  bob.clock->advance(std::chrono::minutes(5));
  bob.peer().envelope(bg(), messages[200]);
  bob.clock->advance(std::chrono::minutes(4));
  bob.restart();
  bob.peer().expireHeld(bg());
  EXPECT_EQ(placeholders(), 0u);
  EXPECT_EQ(bob.peer().heldForKey(), 201u);

  bob.clock->advance(std::chrono::minutes(1));
  bob.peer().expireHeld(bg());
  EXPECT_EQ(placeholders(), 200u);
  EXPECT_EQ(bob.peer().heldForKey(), 1u);
  bob.clock->advance(std::chrono::minutes(5));
  bob.peer().expireHeld(bg());
  EXPECT_EQ(placeholders(), 201u);
  EXPECT_EQ(bob.peer().heldForKey(), 0u);
  EXPECT_EQ(bob.outboxRows(), 0u);  // no session reset queued
}

// A waiting message whose key is here but which does not open for another reason (here the store refuses its
// text) holds back the later ones of its key only until its own wait is over: those before it open at once,
// it is tried again every minute, and ten minutes after it came it shows as unreadable and the rest open, in
// order.
TEST_F(GroupTest, AWaitingMessageThatDoesNotOpenHoldsBackItsKeyOnlyUntilItsWaitIsOver) {
  const std::string id = create({"bob"});
  bob.deliver();  // the group's state
  const std::vector<std::string> texts{"first", "refused", "third", "fourth"};
  for (const auto& text : texts) alice.send(id, text);
  alice.peer().flush(bg());
  std::vector<wire::Envelope> key, messages;
  for (auto& e : hub.take(bob.user, bob.id)) (e.type() == wire::ENVELOPE_GROUP ? messages : key).push_back(e);
  ASSERT_EQ(messages.size(), texts.size());
  ASSERT_FALSE(key.empty());
  for (const auto& e : messages) bob.peer().envelope(bg(), e);  // they overtake the key
  ASSERT_EQ(bob.peer().heldForKey(), texts.size());
  bob.inTx([&](store::Tx& t) {
    return store::testing::exec(t,
                                "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN new.body = 'refused' "
                                "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  });
  // What bob was shown, in order: the texts, and "?" for a message that could not be read.
  auto shown = [&] {
    std::vector<std::string> out;
    for (const auto& e : bob.ofCase(apipb::Event::kMessageAdded)) {
      const auto& m = e.message_added().message();
      out.push_back(m.undecryptable() ? "?" : m.text());
    }
    return out;
  };
  auto tick = [&] {  // as the engine's minute does
    bob.clock->advance(std::chrono::minutes(1));
    bob.peer().openStoredKeys(bg());
    bob.peer().expireHeld(bg());
  };

  bob.take();
  bob.clock->advance(std::chrono::minutes(1));
  for (const auto& e : key) bob.peer().envelope(bg(), e);
  bob.peer().runJobs(bg());
  EXPECT_EQ(shown(), (std::vector<std::string>{"first"}));
  EXPECT_EQ(bob.peer().heldForKey(), 3u);
  for (int minute = 2; minute < 10; ++minute) tick();
  EXPECT_EQ(shown(), (std::vector<std::string>{"first"}));
  EXPECT_EQ(bob.peer().heldForKey(), 3u);
  tick();  // ten minutes since they came
  EXPECT_EQ(shown(), (std::vector<std::string>{"first", "?", "third", "fourth"}));
  EXPECT_EQ(bob.peer().heldForKey(), 0u);
  auto stored = bob.messages(id);
  EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [](const store::Message& m) { return m.undecryptable; }), 1);
  EXPECT_EQ(stored.size(), texts.size());
  EXPECT_EQ(bob.outboxRows(), 0u);  // no session reset queued
}

// Past the store's bound a group message without its key is shown at once as one that could not be read,
// acknowledged and logged: it neither vanishes unseen nor holds back what comes behind it. (The bound on bytes
// is the store's: StoreWaiting.)
TEST_F(GroupTest, PastTheWaitsBoundAMessageWithoutItsKeyShowsAsUnreadable) {
  const std::string id = create({"bob"});
  bob.deliver();  // the group's state
  alice.send(id, "one too many");
  alice.peer().flush(bg());
  std::vector<wire::Envelope> envs;
  for (auto& e : hub.take(bob.user, bob.id)) {
    if (e.type() == wire::ENVELOPE_GROUP) envs.push_back(e);  // the key is lost
  }
  ASSERT_EQ(envs.size(), 1u);
  carol.startDirect("bob");
  carol.send("bob", "from carol");
  carol.peer().flush(bg());
  for (auto& e : hub.take(bob.user, bob.id)) envs.push_back(e);
  ASSERT_EQ(envs.size(), 2u);

  bob.inTx([&](store::Tx& t) {
    return store::testing::exec(
        t, base::sprintf("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%d) "
                         "INSERT INTO key_waits(group_id,username,device_id,key_id,iteration,arrived_at,envelope) "
                         "SELECT 'g-other','dave','d',1,i,0,x'00' FROM n;",
                         kMaxWaitingForKey));
  });
  ASSERT_EQ(bob.peer().heldForKey(), static_cast<size_t>(kMaxWaitingForKey));
  const size_t acked = hub.acks(bob.user, bob.id).size();
  bob.arrive(envs);
  EXPECT_EQ(bob.peer().heldForKey(), static_cast<size_t>(kMaxWaitingForKey));
  auto shown = bob.messages(id);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].undecryptable);
  ASSERT_EQ(bob.messages("carol").size(), 1u);
  EXPECT_EQ(bob.messages("carol")[0].body, "from carol");
  EXPECT_EQ(hub.acks(bob.user, bob.id).size(), acked + 2);
  EXPECT_EQ(bob.logged("too many group messages wait for their sender keys"), 1u);
}

TEST_F(GroupTest, ServerErrorsLeaveNothingStored) {
  struct Case {
    wire::ErrorCode code;
    wire::Request::BodyCase at;
    std::function<Error()> op;
  };
  const std::string id = create({"bob"});
  std::vector<Case> cases = {
      {wire::ERR_GROUP_FULL, wire::Request::kGroupCreate,
       [&] { return alice.eng->CreateGroup(bg(), "Other", {"bob"}).error(); }},
      {wire::ERR_GROUP_FULL, wire::Request::kGroupUpdate, [&] { return alice.eng->AddMember(bg(), id, "carol"); }},
      {wire::ERR_NOT_GROUP_MEMBER, wire::Request::kGetGroup, [&] { return alice.eng->AddMember(bg(), id, "carol"); }},
      {wire::ERR_NOT_GROUP_CREATOR, wire::Request::kGroupUpdate,
       [&] { return alice.eng->RemoveMember(bg(), id, "bob"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    alice.net->fail(c.at, c.code);
    alice.take();
    Error err = c.op();
    EXPECT_TRUE(transport::IsCode(err, c.code)) << err.text();
    EXPECT_TRUE(alice.ofCase(apipb::Event::kGroupUpdated).empty());
    EXPECT_TRUE(alice.ofCase(apipb::Event::kConversationUpdated).empty());
  }
  auto g = group(alice, id);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->version, 1u);
  EXPECT_EQ(*g->members, (std::vector<std::string>{"alice", "bob"}));
  std::vector<store::Group> all;
  alice.inTx([&](store::Tx& t) -> Error {
    auto r = t.listGroups();
    if (r) all = *r;
    return r.error();
  });
  EXPECT_EQ(all.size(), 1u);
}

TEST_F(GroupTest, ReceivedStatesFollowTheCreatorAndVersionRules) {
  const std::string id = create({"bob", "carol"});
  bob.deliver();  // pending, then confirmed by the server
  auto g = group(bob, id);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "Team");
  EXPECT_EQ(g->version, 1u);
  EXPECT_TRUE(g->active);

  const std::vector<std::string> all{"alice", "bob", "carol"};
  content::GroupState v2 = alice.peer().signGroupState(id, "Renamed", all, 2);
  content::GroupState badSig = v2;
  badSig.set_name("Tampered");
  content::GroupState otherSigner = v2;
  otherSigner.set_signer_device(bob.id);
  content::GroupState badId = alice.peer().signGroupState("g-XYZ", "x", all, 5);
  content::GroupState fromCarol = carol.peer().signGroupState(id, "Carol's", all, 7);
  struct Case {
    const char* name;
    Dev* from;
    content::GroupState state;
  } cases[] = {
      {"bad signature", &alice, badSig},
      {"signer is not the sending device", &alice, otherSigner},
      {"malformed group id", &alice, badId},
      {"not from the creator", &carol, fromCarol},
      {"same version", &alice, alice.peer().signGroupState(id, "Same", all, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bob.take();
    sendState(*c.from, bob, c.state);
    EXPECT_TRUE(bob.ofCase(apipb::Event::kGroupUpdated).empty());
    auto now = group(bob, id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->name, "Team");
    EXPECT_EQ(now->version, 1u);
  }
  sendState(alice, bob, v2);
  EXPECT_EQ(group(bob, id)->name, "Renamed");
  EXPECT_EQ(bob.ofCase(apipb::Event::kGroupUpdated).size(), 1u);
  // A lower version afterwards changes nothing either.
  bob.take();
  sendState(alice, bob, alice.peer().signGroupState(id, "Old", all, 1));
  EXPECT_EQ(group(bob, id)->name, "Renamed");
  EXPECT_TRUE(bob.ofCase(apipb::Event::kGroupUpdated).empty());
  // A newer state without bob deactivates his group.
  sendState(alice, bob, alice.peer().signGroupState(id, "Renamed", {"alice", "carol"}, 3));
  EXPECT_FALSE(group(bob, id)->active);
}

TEST_F(GroupTest, PendingGroupsWaitForTheServer) {
  // The server does not know this group: the parked state is blanked and no group is stored.
  const std::string unknown = "g-" + std::string(32, 'a');
  sendState(alice, bob, alice.peer().signGroupState(unknown, "Ghost", {"alice", "bob"}, 1));
  EXPECT_FALSE(group(bob, unknown));
  bob.inTx([&](store::Tx& t) -> Error {
    auto v = t.getKV("pending_group:" + unknown);
    EXPECT_TRUE(v && v->size() == 0);
    auto idx = t.getKV("pending_groups");
    EXPECT_TRUE(idx && idx->size() == 0);
    return Error();
  });

  // While the server cannot be asked the states wait; the 21st pushes out the oldest.
  bob.net->fail(wire::Request::kGetGroup, wire::ERR_OK, 1000);
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    char hex[33];
    snprintf(hex, sizeof hex, "%032x", i + 1);
    ids.push_back(std::string("g-") + hex);
    sendState(alice, bob, alice.peer().signGroupState(ids.back(), "P", {"alice", "bob"}, 1));
  }
  bob.inTx([&](store::Tx& t) -> Error {
    auto first = t.getKV("pending_group:" + ids[0]);
    EXPECT_TRUE(first && first->size() == 0);
    auto second = t.getKV("pending_group:" + ids[1]);
    EXPECT_TRUE(second && second->size() > 0);
    auto idx = t.getKV("pending_groups");
    EXPECT_TRUE(idx);
    std::string want;
    for (size_t i = 1; i < ids.size(); ++i) want += (i > 1 ? "\n" : "") + ids[i];
    EXPECT_EQ(idx->view(), want);
    return Error();
  });
  EXPECT_GE(bob.logged("pending group verify failed, will retry"), 1u);
}

TEST_F(GroupTest, OneKeyUntilTheDeviceSetChanges) {
  const std::string id = create({"bob"});
  bob.deliver();
  const size_t sendsBefore = alice.net->count(wire::Request::kSend);
  alice.send(id, "one");
  alice.peer().flush(bg());
  alice.send(id, "two");
  alice.peer().flush(bg());
  EXPECT_EQ(alice.net->count(wire::Request::kSend), sendsBefore + 1);  // one distribution
  auto sends = groupSends(alice);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].iteration(), 0u);
  EXPECT_EQ(sends[1].iteration(), 1u);
  EXPECT_EQ(sends[0].key_id(), sends[1].key_id());
  bob.deliver();
  auto msgs = bob.messages(id);
  ASSERT_EQ(msgs.size(), 2u);
  // Both were sent at the same instant of the test clock, so their order is not compared.
  std::set<std::string> bodies;
  for (const auto& m : msgs) {
    bodies.insert(m.body);
    EXPECT_EQ(m.senderUser, "alice");
  }
  EXPECT_EQ(bodies, (std::set<std::string>{"one", "two"}));

  // Bob adds a device: the next send makes and distributes a new key first.
  Dev bob2(hub, sameAccount(bobAcct), t0());
  alice.send(id, "three");
  alice.peer().flush(bg());
  EXPECT_EQ(alice.net->count(wire::Request::kSend), sendsBefore + 2);
  sends = groupSends(alice);
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_NE(sends[2].key_id(), sends[1].key_id());
  EXPECT_EQ(sends[2].iteration(), 0u);
}

TEST_F(GroupTest, FailedDistributionStoresNoKey) {
  const std::string id = create({"bob"});
  alice.net->fail(wire::Request::kSend, wire::ERR_OK);
  alice.send(id, "hi");
  alice.peer().flush(bg());
  alice.inTx([&](store::Tx& t) -> Error {
    EXPECT_TRUE(t.ownSenderKey(id).error().is(store::ErrNotFound));
    return Error();
  });
  EXPECT_EQ(alice.net->count(wire::Request::kGroupSend), 0u);
  alice.peer().flush(bg());  // the retry
  ASSERT_EQ(alice.net->count(wire::Request::kGroupSend), 1u);
  bob.deliver();
  auto msgs = bob.messages(id);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].body, "hi");
}

TEST_F(GroupTest, UnknownKeyGivesAPlaceholderWithoutReset) {
  const std::string id = create({"bob"});
  bob.deliver();
  alice.send(id, "hello");
  alice.peer().flush(bg());
  // Bob loses the distribution: only the group envelope reaches him. It waits ten minutes for the key, then
  // becomes a placeholder.
  auto envs = hub.take(bob.user, bob.id);
  for (const auto& e : envs) {
    if (e.type() == wire::ENVELOPE_GROUP) bob.peer().envelope(bg(), e);
  }
  EXPECT_TRUE(bob.messages(id).empty());
  bob.clock->advance(kKeyWait);
  bob.peer().expireHeld(bg());
  auto msgs = bob.messages(id);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].undecryptable);
  EXPECT_EQ(bob.outboxRows(), 0u);  // no session reset queued

  // A tampered message is undecryptable too, and the conversation stays readable.
  for (const auto& e : envs) {
    if (e.type() != wire::ENVELOPE_GROUP) bob.peer().envelope(bg(), e);
  }
  alice.send(id, "after");
  alice.peer().flush(bg());
  envs = hub.take(bob.user, bob.id);
  ASSERT_EQ(envs.size(), 1u);
  wire::Envelope tampered = envs[0];
  tampered.set_msg_id("tampered-1");
  std::string ct = tampered.ciphertext();
  ct[ct.size() / 2] ^= 1;
  tampered.set_ciphertext(ct);
  bob.peer().envelope(bg(), tampered);
  bob.peer().envelope(bg(), envs[0]);
  msgs = bob.messages(id);
  ASSERT_EQ(msgs.size(), 3u);
  int readable = 0;
  for (const auto& m : msgs) readable += m.body == "after";
  EXPECT_EQ(readable, 1);
  EXPECT_EQ(bob.outboxRows(), 0u);
}

TEST_F(GroupTest, LeaveAndServerShrink) {
  const std::string id = create({"bob", "carol"});
  bob.deliver();
  carol.deliver();
  // Carol leaves; alice learns of it from the server only.
  ASSERT_FALSE(carol.eng->LeaveGroup(bg(), id));
  EXPECT_FALSE(group(carol, id)->active);
  wire::Push p;
  p.mutable_group_members_changed()->set_group_id(id);
  alice.take();
  alice.peer().push(bg(), p);
  alice.peer().runJobs(bg());
  auto g = group(alice, id);
  EXPECT_EQ(*g->members, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(g->version, 1u);
  EXPECT_EQ(alice.ofCase(apipb::Event::kGroupUpdated).size(), 1u);
  // Leaving again, when the server already dropped her, still succeeds.
  EXPECT_FALSE(carol.eng->LeaveGroup(bg(), id));
  // Only the creator changes members.
  EXPECT_TRUE(bob.eng->AddMember(bg(), id, "carol").is(base::ErrForbidden));
  EXPECT_EQ(bob.eng->RemoveMember(bg(), id, "bob").text(),
            "invalid argument: invalid member (use LeaveGroup to leave)");
  EXPECT_EQ(alice.eng->AddMember(bg(), "g-" + std::string(32, 'b'), "carol").text(), "invalid argument: unknown group");
}

}  // namespace
}  // namespace quorl::engine
