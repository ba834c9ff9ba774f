// Incoming envelopes: exactly-once application, acknowledgement after the commit, placeholders and session
// resets for what cannot be decrypted, deferral of what cannot be handled now, and bad input of every kind.

#include <gtest/gtest.h>

#include "core/base/log_repeat.h"
#include "core/cryptox/cryptox.h"
#include "core/engine/engine_testing.h"
#include "core/store/sql.h"
#include "core/store/testing.h"
#include "core/store/testutil.h"

namespace quorl::engine {
namespace {

using test::bg;
using test::Dev;
using test::t0;

class IncomingTest : public ::testing::Test {
 protected:
  FakeHub hub;
  identity::Identity aliceAcct = newAccount("alice");
  identity::Identity bobAcct = newAccount("bob");

  // A text from `from` to bob's conversation, queued on the server.
  static store::Message sendTo(Dev& from, const std::string& to, const std::string& text) {
    auto m = from.send(to, text);
    from.peer().flush(bg());
    return m;
  }

  // Control messages (session resets) this device sent.
  static size_t singles(Dev& d) {
    size_t n = 0;
    for (const auto& r : d.net->sent(wire::Request::kSend)) n += r.send().single();
    return n;
  }

  static std::string contentBytes(const std::string& text) {
    content::Content c;
    c.mutable_text()->set_body(text);
    return c.SerializeAsString();
  }
};

TEST_F(IncomingTest, TextsBothWaysAndRepeatsAreAcknowledgedNotApplied) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  auto m = sendTo(alice, "bob", "hi bob");
  auto envs = hub.take("bob", bob.id);
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].type(), wire::ENVELOPE_PREKEY);
  bob.peer().envelope(bg(), envs[0]);

  auto added = bob.ofCase(apipb::Event::kMessageAdded);
  ASSERT_EQ(added.size(), 1u);
  const auto& got = added[0].message_added().message();
  EXPECT_EQ(got.msg_id(), m.id);
  EXPECT_EQ(got.conv_id(), "alice");
  EXPECT_EQ(got.sender(), "alice");
  EXPECT_EQ(got.text(), "hi bob");
  EXPECT_EQ(got.sent_ts(), m.sentTs);
  EXPECT_FALSE(got.mine());
  EXPECT_EQ(got.status(), apipb::STATUS_NONE);
  auto convs = bob.ofCase(apipb::Event::kConversationUpdated);
  ASSERT_EQ(convs.size(), 1u);
  EXPECT_EQ(convs[0].conversation_updated().conversation().unread(), 1u);
  EXPECT_EQ(hub.acks("bob", bob.id), std::vector<std::string>{m.id});

  // The same envelope again: acknowledged again, nothing applied or emitted.
  bob.take();
  bob.peer().envelope(bg(), envs[0]);
  EXPECT_TRUE(bob.take().empty());
  EXPECT_EQ(hub.acks("bob", bob.id).size(), 2u);
  EXPECT_EQ(bob.messages("alice").size(), 1u);

  // Bob answers on the session alice started; alice's reply to that goes out without prekey data.
  auto r = sendTo(bob, "alice", "hi alice");
  auto back = hub.take("alice", alice.id);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].type(), wire::ENVELOPE_RATCHET);
  alice.peer().envelope(bg(), back[0]);
  ASSERT_EQ(alice.messages("bob").size(), 2u);
  sendTo(alice, "bob", "again");
  auto third = hub.take("bob", bob.id);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].type(), wire::ENVELOPE_RATCHET);
  bob.peer().envelope(bg(), third[0]);
  EXPECT_EQ(bob.messages("alice").size(), 3u);
}

// The replay guard stays bounded: a week of the server's clock after its keys were recorded, maintenance
// forgets all but the newest, and what it keeps still turns a redelivery into a repeat.
TEST_F(IncomingTest, ReplayGuardForgetsByTheServersClockAndStillCatchesRepeats) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  const int64_t then = hub.serverMs;
  bob.inTx([&](store::Tx& t) -> Error {
    for (int64_t i = 0; i < store::kSeenKept + 100; ++i) {
      auto fresh = t.markSeen("carol:" + std::to_string(i), then);
      if (!fresh) return fresh.error();
    }
    return Error();
  });
  auto seenRows = [&] {
    int64_t n = -1;
    bob.inTx([&](store::Tx& t) -> Error {
      n = store::test::queryInt(store::testing::connection(t), "SELECT COUNT(*) FROM seen");
      return Error();
    });
    return n;
  };

  hub.serverMs = then + std::chrono::duration_cast<std::chrono::milliseconds>(kReplayHorizon).count() + 1000;
  bob.clock->setWall(t0() + kReplayHorizon + std::chrono::seconds(1));  // the week passes on bob's clock too
  sendTo(alice, "bob", "a week later");
  auto envs = hub.take("bob", bob.id);
  ASSERT_EQ(envs.size(), 1u);
  bob.peer().envelope(bg(), envs[0]);
  ASSERT_EQ(bob.messages("alice").size(), 1u);
  EXPECT_EQ(seenRows(), store::kSeenKept + 102);  // two keys an envelope: its id and its sealed bytes

  bob.peer().maintainSecurity(bg());
  EXPECT_EQ(seenRows(), store::kSeenKept);

  bob.take();
  bob.peer().envelope(bg(), envs[0]);
  EXPECT_TRUE(bob.take().empty());
  EXPECT_EQ(bob.messages("alice").size(), 1u);
  EXPECT_EQ(hub.acks("bob", bob.id).size(), 2u);
}

TEST_F(IncomingTest, SameIdFromAnotherDeviceOfTheSenderIsARepeat) {
  Dev alice(hub, aliceAcct, t0());
  Dev alice2(hub, sameAccount(aliceAcct), t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  auto m = sendTo(alice, "bob", "original");
  ASSERT_FALSE(alice2.peer().sendFanout(bg(), m.id, {"bob"}, bytes(contentBytes("impostor"))));
  EXPECT_EQ(bob.deliver(), 2u);
  auto msgs = bob.messages("alice");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].body, "original");
  EXPECT_EQ(hub.acks("bob", bob.id).size(), 2u);
}

TEST_F(IncomingTest, MismatchedMsgIdIsAcknowledgedAndLeavesNoTrace) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  sendTo(alice, "bob", "one");
  auto envs = hub.take("bob", bob.id);
  ASSERT_EQ(envs.size(), 1u);
  envs[0].set_msg_id("not-the-content-id");
  bob.peer().envelope(bg(), envs[0]);
  EXPECT_TRUE(bob.take().empty());
  EXPECT_TRUE(bob.messages("alice").empty());
  EXPECT_EQ(hub.acks("bob", bob.id), std::vector<std::string>{"not-the-content-id"});
  EXPECT_TRUE(bob.peer().deferred().empty());
  // Nothing of it stayed, not even the session it would have started: the next message still opens one.
  sendTo(alice, "bob", "two");
  EXPECT_EQ(bob.deliver(), 1u);
  ASSERT_EQ(bob.messages("alice").size(), 1u);
  EXPECT_EQ(bob.messages("alice")[0].body, "two");
}

TEST_F(IncomingTest, UndecryptableGivesPlaceholdersAndAtMostOneResetAMinute) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  sendTo(alice, "bob", "real");
  bob.deliver();
  bob.take();

  auto garbage = [&](const std::string& id) {
    wire::Envelope e;
    e.set_msg_id(id);
    e.set_from_user("alice");
    e.set_from_device(alice.id);
    e.set_type(wire::ENVELOPE_RATCHET);
    e.set_ciphertext("\x0a\x02" + id);  // bytes of its own: the same bytes again would be a replay
    e.set_server_ts(1'700'000'123'000);
    return e;
  };
  bob.peer().envelope(bg(), garbage("g1"));
  bob.clock->advance(std::chrono::seconds(10));
  bob.peer().envelope(bg(), garbage("g2"));

  auto added = bob.ofCase(apipb::Event::kMessageAdded);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_TRUE(added[0].message_added().message().undecryptable());
  EXPECT_EQ(added[0].message_added().message().sent_ts(), 1'700'000'123'000);
  EXPECT_EQ(singles(bob), 1u);  // one reset for both, sent at once
  EXPECT_EQ(hub.acks("bob", bob.id).size(), 3u);

  bob.clock->advance(std::chrono::seconds(51));
  bob.peer().envelope(bg(), garbage("g3"));
  EXPECT_EQ(singles(bob), 2u);
  EXPECT_EQ(bob.outboxRows(), 0u);

  // The reset goes out as a new session; alice's next message then uses it.
  auto resets = hub.take("alice", alice.id);
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[0].type(), wire::ENVELOPE_PREKEY);
  alice.take();
  for (const auto& e : resets) alice.peer().envelope(bg(), e);
  EXPECT_TRUE(alice.ofCase(apipb::Event::kMessageAdded).empty());
  sendTo(alice, "bob", "after reset");
  bob.take();
  EXPECT_EQ(bob.deliver(), 1u);
  auto fresh = bob.ofCase(apipb::Event::kMessageAdded);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].message_added().message().text(), "after reset");
}

TEST_F(IncomingTest, ResetGoesOutOnANewSessionAndTheOldOneStillOpensWhatWasInFlight) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  bob.startDirect("alice");
  sendTo(alice, "bob", "one");
  bob.deliver();
  sendTo(bob, "alice", "two");
  alice.deliver();

  // Alice seals a text on the session they share; before it arrives, bob takes a broken envelope from her.
  sendTo(alice, "bob", "in flight");
  auto inFlight = hub.take("bob", bob.id);
  ASSERT_EQ(inFlight.size(), 1u);
  wire::Envelope junk;
  junk.set_msg_id("junk");
  junk.set_from_user("alice");
  junk.set_from_device(alice.id);
  junk.set_type(wire::ENVELOPE_RATCHET);
  junk.set_ciphertext("\x0a\x04junk");
  bob.peer().envelope(bg(), junk);
  auto resets = hub.take("alice", alice.id);
  ASSERT_EQ(resets.size(), 1u);
  ASSERT_EQ(resets[0].type(), wire::ENVELOPE_PREKEY);

  bob.peer().envelope(bg(), inFlight[0]);
  auto bobMsgs = bob.messages("alice");
  EXPECT_EQ(std::count_if(bobMsgs.begin(), bobMsgs.end(), [](const auto& m) { return m.body == "in flight"; }), 1);

  // Having opened a message on the old session does not make it bob's sending session again: his answer goes
  // on the reset's session, which alice keeps once she has taken the reset in.
  sendTo(bob, "alice", "answer");
  auto answer = hub.take("alice", alice.id);
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_EQ(answer[0].type(), wire::ENVELOPE_PREKEY);
  content::PreKeyMessage resetPk, answerPk;
  ASSERT_TRUE(resetPk.ParseFromString(resets[0].ciphertext()) && answerPk.ParseFromString(answer[0].ciphertext()));
  EXPECT_EQ(answerPk.ek_pub(), resetPk.ek_pub());
  alice.peer().envelope(bg(), resets[0]);
  alice.peer().envelope(bg(), answer[0]);
  auto aliceMsgs = alice.messages("bob");
  EXPECT_EQ(std::count_if(aliceMsgs.begin(), aliceMsgs.end(), [](const auto& m) { return m.body == "answer"; }), 1);

  sendTo(alice, "bob", "back");
  auto back = hub.take("bob", bob.id);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].type(), wire::ENVELOPE_RATCHET);
  bob.peer().envelope(bg(), back[0]);
  bobMsgs = bob.messages("alice");
  ASSERT_EQ(bobMsgs.size(), 6u);  // one, two, junk, in flight, answer, back
  EXPECT_EQ(std::count_if(bobMsgs.begin(), bobMsgs.end(), [](const auto& m) { return m.undecryptable; }), 1);
  for (const auto& m : alice.messages("bob")) EXPECT_FALSE(m.undecryptable) << m.id;
}

TEST_F(IncomingTest, UndecryptableFromOwnDeviceResetsWithoutPlaceholder) {
  Dev bob(hub, bobAcct, t0());
  Dev bob2(hub, sameAccount(bobAcct), t0());
  wire::Envelope e;
  e.set_msg_id("x1");
  e.set_from_user("bob");
  e.set_from_device(bob2.id);
  e.set_type(wire::ENVELOPE_PREKEY);
  e.set_ciphertext("garbage");
  bob.peer().envelope(bg(), e);
  EXPECT_TRUE(bob.ofCase(apipb::Event::kMessageAdded).empty());
  EXPECT_EQ(singles(bob), 1u);
  EXPECT_EQ(hub.acks("bob", bob.id).size(), 1u);
}

TEST_F(IncomingTest, SenderLookupFailureIsDeferredAndRetried) {
  enum class Cause { offline, server, store };
  for (Cause cause : {Cause::offline, Cause::server, Cause::store}) {
    SCOPED_TRACE(static_cast<int>(cause));
    FakeHub h;
    Dev alice(h, newAccount("alice"), t0());
    Dev bob(h, newAccount("bob"), t0());
    alice.startDirect("bob");
    sendTo(alice, "bob", "wait for it");
    auto envs = h.take("bob", bob.id);
    ASSERT_EQ(envs.size(), 1u);
    // Bob has never fetched alice's devices, so the lookup needs the server; or the stored record cannot be read.
    auto storedRecord = [&](const std::string& sql) {
      bob.inTx([&](store::Tx& t) { return store::sql::exec(store::testing::connection(t), sql); });
    };
    switch (cause) {
      case Cause::offline:
        bob.net->connected = false;
        break;
      case Cause::server:
        bob.net->fail(wire::Request::kGetDevices, wire::ERR_INTERNAL, 2);
        break;
      case Cause::store:
        storedRecord("INSERT INTO peer_devices VALUES('alice','" + alice.id + "',x'ffffffff')");
        break;
    }
    bob.peer().envelope(bg(), envs[0]);
    bob.peer().envelope(bg(), envs[0]);  // a redelivery while deferred is kept once
    EXPECT_EQ(bob.peer().deferred().size(), 1u);
    EXPECT_TRUE(h.acks("bob", bob.id).empty());
    EXPECT_TRUE(bob.messages("alice").empty());
    bob.net->connected = true;
    if (cause == Cause::store) storedRecord("DELETE FROM peer_devices WHERE username='alice'");
    ASSERT_EQ(bob.timers->fire(), 1u);
    EXPECT_EQ(bob.peer().runJobs(bg()), 1u);
    EXPECT_TRUE(bob.peer().deferred().empty());
    EXPECT_EQ(bob.messages("alice").size(), 1u);
    EXPECT_EQ(h.acks("bob", bob.id).size(), 1u);
  }
}

TEST_F(IncomingTest, DeviceMissingFromAFreshListBecomesPlaceholderAndReset) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  sendTo(alice, "bob", "from a ghost");
  auto envs = hub.take("bob", bob.id);
  ASSERT_EQ(envs.size(), 1u);
  envs[0].set_from_device("0123456789abcdef0123456789abcdef");
  bob.peer().envelope(bg(), envs[0]);
  auto added = bob.ofCase(apipb::Event::kMessageAdded);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(added[0].message_added().message().undecryptable());
  EXPECT_EQ(hub.acks("bob", bob.id).size(), 1u);
  // The reset to a device the directory does not list is dropped by the outbox.
  EXPECT_EQ(singles(bob), 0u);
  EXPECT_EQ(bob.outboxRows(), 0u);
  EXPECT_EQ(bob.ofCase(apipb::Event::kError).size(), 1u);
}

TEST_F(IncomingTest, AcknowledgementOnlyAfterCommit) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  sendTo(alice, "bob", "durable");
  auto envs = hub.take("bob", bob.id);
  bool failing = true;
  bob.peer().setFailEnvelope(
      [&](const wire::Envelope&) -> Error { return failing ? Error::msg("store: disk full") : Error(); });
  bob.peer().envelope(bg(), envs[0]);
  EXPECT_TRUE(hub.acks("bob", bob.id).empty());
  EXPECT_TRUE(bob.take().empty());
  EXPECT_EQ(bob.peer().deferred().size(), 1u);
  failing = false;
  bob.timers->fire();
  bob.peer().runJobs(bg());
  EXPECT_EQ(hub.acks("bob", bob.id).size(), 1u);
  EXPECT_EQ(bob.messages("alice").size(), 1u);
}

TEST_F(IncomingTest, FullDeferredListDropsWithoutAcknowledging) {
  Dev bob(hub, bobAcct, t0());
  Dev alice(hub, aliceAcct, t0());
  bob.peer().setFailEnvelope([](const wire::Envelope&) { return Error::msg("store: busy"); });
  ASSERT_TRUE(bob.peer().fetchDevices(bg(), {"alice"}));
  for (int i = 0; i <= 1000; ++i) {
    wire::Envelope e;
    e.set_msg_id("m" + std::to_string(i));
    e.set_from_user("alice");
    e.set_from_device(alice.id);
    e.set_type(wire::ENVELOPE_RATCHET);
    bob.peer().envelope(bg(), e);
  }
  EXPECT_EQ(bob.peer().deferred().size(), 1000u);
  EXPECT_EQ(bob.peer().deferred().back().msg_id(), "m999");
  EXPECT_TRUE(hub.acks("bob", bob.id).empty());
}

TEST_F(IncomingTest, BadInputNeverLosesStoredMessages) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  sendTo(alice, "bob", "keep me");
  bob.deliver();
  bob.take();

  std::vector<wire::Envelope> bad;
  auto make = [&](wire::EnvelopeType type, std::string ct) {
    wire::Envelope e;
    e.set_msg_id("bad" + std::to_string(bad.size()));
    e.set_from_user("alice");
    e.set_from_device(alice.id);
    e.set_type(type);
    e.set_ciphertext(std::move(ct));
    bad.push_back(e);
  };
  make(wire::ENVELOPE_RATCHET, "");
  make(wire::ENVELOPE_RATCHET, std::string(100000, '\xff'));
  make(wire::ENVELOPE_PREKEY, "\x22\x05truncated");
  make(wire::ENVELOPE_UNSPECIFIED, "x");
  make(static_cast<wire::EnvelopeType>(77), "x");
  make(wire::ENVELOPE_GROUP, "x");  // a group nobody knows: no trace
  // A valid session message whose plaintext does not decode as content.
  std::string junk(300, '\xff');
  auto padded = cryptox::Pad(bytes(junk));
  auto sealed = alice.peer().seal(bg(), "bob", bob.id, padded.span(), "bad-content");
  ASSERT_TRUE(sealed) << sealed.error().text();
  bad.push_back(*sealed);
  // A valid session message whose padding is broken.
  auto unpadded = alice.peer().seal(bg(), "bob", bob.id, bytes(std::string(64, '\0')), "bad-padding");
  ASSERT_TRUE(unpadded);
  bad.push_back(*unpadded);
  // Sender fields that are not what they claim.
  make(wire::ENVELOPE_RATCHET, "x");
  bad.back().set_from_user("");
  make(wire::ENVELOPE_RATCHET, "x");
  bad.back().set_from_device("../../etc");

  for (const auto& e : bad) bob.peer().envelope(bg(), e);
  auto msgs = bob.messages("alice");
  ASSERT_GE(msgs.size(), 1u);
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [](const store::Message& m) { return m.body == "keep me"; }), 1);
  for (const auto& m : msgs) {
    if (m.body != "keep me") {
      EXPECT_TRUE(m.undecryptable) << m.id;
    }
  }
  EXPECT_TRUE(bob.peer().deferred().empty());
  EXPECT_EQ(hub.acks("bob", bob.id).size(), 1 + bad.size());
}

// A content whose body this program does not know (a newer kind, or none) is acknowledged and dropped, and
// says so in the log: once per record, repeats held back, nothing of the content in the line.
TEST_F(IncomingTest, AContentOfAnUnknownKindIsAcknowledgedAndLogged) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  constexpr int kSent = 30;
  for (int i = 0; i < kSent; ++i) {
    content::Content c;
    c.GetReflection()->MutableUnknownFields(&c)->AddLengthDelimited(2000, "secret of a future kind");
    ASSERT_FALSE(alice.peer().sendFanout(bg(), alice.peer().newMsgID(), {"bob"}, bytes(c.SerializeAsString())));
  }
  EXPECT_EQ(bob.deliver(), static_cast<size_t>(kSent));
  EXPECT_EQ(hub.acks("bob", bob.id).size(), static_cast<size_t>(kSent));
  EXPECT_TRUE(bob.messages("alice").empty());
  const size_t lines = bob.logged("incoming: content not supported yet, dropped");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, base::RepeatLimiter::kBurst);
  EXPECT_EQ(bob.logged("secret"), 0u);
}

TEST_F(IncomingTest, IdsOutsideTheirFormAreAcknowledgedAndNeverStored) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  sendTo(alice, "bob", "first");
  ASSERT_EQ(bob.deliver(), 1u);
  bob.take();

  struct Case {
    const char* name;
    std::string msgId;
    std::string groupId;  // non-empty: a group envelope
  } cases[] = {
      {"empty", "", ""},
      {"65 bytes", std::string(65, 'a'), ""},
      {"one MiB", std::string(1 << 20, '7'), ""},
      {"blank inside", "two words", ""},
      {"line break", "id\nforged=1", ""},
      {"not ASCII", "caf\xc3\xa9", ""},
      {"NUL byte", std::string("a\0b", 3), ""},
      {"group id of another form", "good-id", "g-not-hex"},
      {"group id of 1 MiB", "good-id-2", "g-" + std::string(1 << 20, 'a')},
  };
  size_t acked = hub.acks("bob", bob.id).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A real text on the live session, sealed under the id it claims, so only the id can make it fail.
    auto padded = padWithMsgID(bytes(contentBytes("junk id")), c.msgId);
    auto env = alice.peer().seal(bg(), "bob", bob.id, padded.span(), c.msgId);
    ASSERT_TRUE(env) << env.error().text();
    if (!c.groupId.empty()) {
      env->set_type(wire::ENVELOPE_GROUP);
      env->set_group_id(c.groupId);
    }
    bob.peer().envelope(bg(), *env);
    EXPECT_TRUE(bob.take().empty());
    EXPECT_TRUE(bob.peer().deferred().empty());
    auto acks = hub.acks("bob", bob.id);
    ASSERT_EQ(acks.size(), ++acked);
    EXPECT_EQ(acks.back(), c.msgId);
    (void)bob.db->tx(bg(), [&](store::Tx& t) -> Error {
      auto fresh = t.markSeen("alice:" + c.msgId);
      EXPECT_TRUE(fresh && *fresh);  // never recorded as seen
      return Error::msg("roll back");
    });
  }
  auto msgs = bob.messages("alice");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].body, "first");
  // Ids of the accepted form still pass, the longest included.
  for (const std::string& id :
       {std::string(64, 'Z'), std::string("x_1"), std::string("0192f3c4-aaaa-7bbb-8ccc-0123456789ab")}) {
    EXPECT_TRUE(validMsgID(id)) << id;
  }
}

TEST_F(IncomingTest, AGroupMessageForAnUnknownGroupLeavesNothing) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  sendTo(alice, "bob", "hello");
  bob.deliver();
  // A group message for a group unknown here is acknowledged and leaves nothing.
  bob.take();
  wire::Envelope group;
  group.set_msg_id("g-msg-1");
  group.set_from_user("alice");
  group.set_from_device(alice.id);
  group.set_type(wire::ENVELOPE_GROUP);
  group.set_group_id("g-0123456789abcdef0123456789abcdef");
  group.set_ciphertext("sealed");
  bob.peer().envelope(bg(), group);
  EXPECT_EQ(hub.acks("bob", bob.id).back(), "g-msg-1");
  EXPECT_TRUE(bob.ofCase(apipb::Event::kMessageAdded).empty());
}

TEST_F(IncomingTest, RevokedDeviceIsDroppedAndForeignConvIdIgnored) {
  Dev alice(hub, aliceAcct, t0());
  Dev alice2(hub, sameAccount(aliceAcct), t0());
  Dev bob(hub, bobAcct, t0());
  // A text that names a third conversation is still filed under its sender.
  content::Content c;
  c.mutable_text()->set_body("where am I");
  c.set_conv_id("carol");
  ASSERT_FALSE(alice.peer().sendFanout(bg(), alice.peer().newMsgID(), {"bob"}, bytes(c.SerializeAsString())));
  bob.deliver();
  EXPECT_EQ(bob.messages("alice").size(), 1u);
  EXPECT_TRUE(bob.messages("carol").empty());

  bob.inTx([&](store::Tx& t) { return t.revokeDevice("alice", alice2.id); });
  ASSERT_FALSE(alice2.peer().sendFanout(bg(), alice2.peer().newMsgID(), {"bob"}, bytes(contentBytes("revoked"))));
  bob.take();
  EXPECT_EQ(bob.deliver(), 1u);
  EXPECT_TRUE(bob.take().empty());
  EXPECT_EQ(bob.messages("alice").size(), 1u);
  EXPECT_EQ(hub.acks("bob", bob.id).size(), 2u);
}

TEST_F(IncomingTest, OwnSentCopyReachesTheOtherOwnDevice) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  Dev bob2(hub, sameAccount(bobAcct), t0());
  bob.startDirect("alice");
  auto m = sendTo(bob, "alice", "from my laptop");
  EXPECT_EQ(bob2.deliver(), 1u);
  auto msgs = bob2.messages("alice");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].mine);
  EXPECT_EQ(msgs[0].status, store::MessageStatus::Sent);
  EXPECT_EQ(msgs[0].id, m.id);
  auto conv = bob2.ofCase(apipb::Event::kConversationUpdated);
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(conv[0].conversation_updated().conversation().unread(), 0u);
}

// ---- deliveries already queued share a transaction ----

// The kinds of envelope a catch-up shares transactions among.
enum class Kind {
  Direct,   // texts on a running session: ratchet messages
  Opening,  // texts from someone never answered: every one a prekey message of the same session
  Group,    // group texts under a sender key bob holds
};

std::string kindName(Kind k) {
  switch (k) {
    case Kind::Direct:
      return "direct";
    case Kind::Opening:
      return "opening";
    case Kind::Group:
      return "group";
  }
  return "";
}

const std::vector<Kind> kKinds = {Kind::Direct, Kind::Opening, Kind::Group};

// Alice's texts to bob, of one kind, queued at the server; every commit of bob's store counted. Bob has taken the
// first text, so the session (or the sender key) that the queued ones need is his already.
struct Queued {
  explicit Queued(Kind kind = Kind::Direct) : kind(kind) {
    alice.startDirect("bob");
    if (kind == Kind::Group) conv = alice.createGroup("Team", {"bob"});
    text("hello");
    bob.deliver();
    if (kind == Kind::Direct) {
      bob.send("alice", "hello back");
      bob.peer().flush(bg());
      alice.deliver();
    }
    bob.take();
    ackedBefore = hub.acks("bob", bob.id).size();
    acksBefore = bob.net->count(wire::Request::kAck);
    bob.inTx([&](store::Tx& t) -> Error {
      store::testing::countCommits(t, commits);
      return Error();
    });
    commits = 0;
  }

  void text(const std::string& t) {
    alice.send(conv, t);
    alice.peer().flush(bg());
  }

  wire::EnvelopeType type() const {
    switch (kind) {
      case Kind::Direct:
        return wire::ENVELOPE_RATCHET;
      case Kind::Opening:
        return wire::ENVELOPE_PREKEY;
      case Kind::Group:
        return wire::ENVELOPE_GROUP;
    }
    return wire::ENVELOPE_UNSPECIFIED;
  }

  // Queues texts from alice to bob on the server and returns their envelopes in order.
  std::vector<wire::Envelope> queued(const std::vector<std::string>& texts) {
    for (const auto& t : texts) text(t);
    auto envs = hub.take("bob", bob.id);
    EXPECT_EQ(envs.size(), texts.size());
    for (const auto& e : envs) EXPECT_EQ(e.type(), type());
    return envs;
  }

  void post(const wire::Envelope& e) {
    wire::Push p;
    *p.mutable_deliver() = e;
    bob.eng->HandlePush(std::move(p));
  }

  void arrive(const std::vector<wire::Envelope>& envs) { bob.arrive(envs); }

  std::vector<std::string> ackedSince() {
    auto all = hub.acks("bob", bob.id);
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(ackedBefore), all.end());
  }

  // The Ack requests since the set-up, each as its list of ids.
  std::vector<std::vector<std::string>> ackRequests() { return bob.ackRequests(acksBefore); }

  std::vector<std::string> addedTexts() {
    std::vector<std::string> out;
    for (const auto& e : bob.ofCase(apipb::Event::kMessageAdded)) {
      const auto& m = e.message_added().message();
      out.push_back(m.undecryptable() ? "<undecryptable>" : m.text());
    }
    return out;
  }

  // Sorted: the fake clock gives every text the same time, so the store's order among them is the ids'.
  std::vector<std::string> storedTexts() {
    std::vector<std::string> out;
    for (const auto& m : bob.messages(bobsConv())) {
      if (!m.mine && m.body != "hello") out.push_back(m.undecryptable ? "<undecryptable>" : m.body);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<std::string> ids(const std::vector<wire::Envelope>& envs, const std::vector<size_t>& which) {
    std::vector<std::string> out;
    for (size_t i : which) out.push_back(envs[i].msg_id());
    return out;
  }

  Kind kind;
  FakeHub hub;
  Dev alice{hub, newAccount("alice"), t0()};
  Dev bob{hub, newAccount("bob"), t0()};
  std::string conv = "bob";  // alice's conversation; bob files the texts under "alice", or the group
  size_t ackedBefore = 0, acksBefore = 0;
  int commits = 0;

  // Bob's conversation of these texts.
  std::string bobsConv() const { return kind == Kind::Group ? conv : "alice"; }
};

TEST(BatchedIntake, QueuedDeliveriesShareOneCommitAndOneAckAfterIt) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(kindName(kind));
    Queued w(kind);
    auto envs = w.queued({"one", "two", "three", "four", "five"});
    // While the batch is applied nothing is acknowledged yet.
    size_t acksWhileApplying = 0;
    w.bob.peer().setFailEnvelope([&](const wire::Envelope&) -> Error {
      acksWhileApplying += w.bob.net->count(wire::Request::kAck) - w.acksBefore;
      return Error();
    });
    w.arrive(envs);
    EXPECT_EQ(w.commits, 1);
    EXPECT_EQ(acksWhileApplying, 0u);
    EXPECT_EQ(w.ackRequests(), (std::vector<std::vector<std::string>>{Queued::ids(envs, {0, 1, 2, 3, 4})}));
    EXPECT_EQ(w.addedTexts(), (std::vector<std::string>{"one", "two", "three", "four", "five"}));
    EXPECT_EQ(w.storedTexts(), (std::vector<std::string>{"five", "four", "one", "three", "two"}));
    // Each text's MessageAdded is followed by its conversation, as when they came one by one.
    auto events = w.bob.take();
    ASSERT_EQ(events.size(), 10u);
    for (size_t i = 0; i < events.size(); i += 2) {
      EXPECT_TRUE(events[i].has_message_added());
      EXPECT_EQ(events[i + 1].conversation_updated().conversation().unread(), 2 + i / 2);
    }
  }
}

// First texts from new senders, each a prekey message that starts bob's session with its sender, share one
// commit and one Ack after it; the senders bob has never heard of are looked up together, in one request, before
// the run. A failure in the run rolls it back, and a failed lookup leaves each sender to be looked up on its own;
// either way each is then handled on its own, as before.
TEST(BatchedIntake, FirstTextsFromManyNewSendersShareOneLookupAndOneCommit) {
  enum class Fault { none, store, directory };
  struct Case {
    std::string name;
    int senders, textsEach;
    bool devicesKnown;  // bob has fetched the senders' device lists already
    Fault fault;        // the store failing once on the third envelope, or the first directory request
    int commits;        // of bob's store
  };
  const std::vector<Case> cases = {
      {"one sender whose device bob knows", 1, 3, true, Fault::none, 1},
      {"new senders, one text each", 6, 1, false, Fault::none, 2},  // the directory's answer, then the texts
      {"new senders, three texts each", 4, 3, false, Fault::none, 2},
      {"new senders, the store failing once", 4, 2, false, Fault::store, 1 + 8},          // rolled back, then one each
      {"new senders, the directory failing once", 4, 1, false, Fault::directory, 4 + 4},  // a lookup and a text each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHub hub;
    Dev bob{hub, newAccount("bob"), t0()};
    std::vector<std::unique_ptr<Dev>> senders;
    std::vector<std::string> names, texts;
    for (int s = 0; s < c.senders; ++s) {
      names.push_back("sender" + std::to_string(s));
      senders.push_back(std::make_unique<Dev>(hub, newAccount(names.back()), t0()));
      senders.back()->startDirect("bob");
      for (int i = 0; i < c.textsEach; ++i) {
        texts.push_back(names.back() + " " + std::to_string(i));
        senders.back()->send("bob", texts.back());
        senders.back()->peer().flush(bg());
      }
    }
    auto envs = hub.take("bob", bob.id);
    ASSERT_EQ(envs.size(), texts.size());
    for (const auto& e : envs) EXPECT_EQ(e.type(), wire::ENVELOPE_PREKEY);
    if (c.devicesKnown) {
      ASSERT_TRUE(bob.peer().fetchDevices(bg(), names));
    }
    int commits = 0;
    bob.inTx([&](store::Tx& t) -> Error {
      store::testing::countCommits(t, commits);
      return Error();
    });
    bool failed = false;
    const std::string third = envs[2].msg_id();
    if (c.fault == Fault::directory) bob.net->fail(wire::Request::kGetDevices, wire::ERR_INTERNAL, 1);
    if (c.fault == Fault::store) {
      bob.peer().setFailEnvelope([&](const wire::Envelope& e) -> Error {
        if (e.msg_id() != third || failed) return Error();
        failed = true;
        return Error::msg("store: disk full");
      });
    }
    const size_t acksBefore = bob.net->count(wire::Request::kAck);
    const size_t lookupsBefore = bob.net->count(wire::Request::kGetDevices);

    bob.arrive(envs);

    std::vector<std::vector<std::string>> lookups;  // the senders of each directory request
    auto asked = bob.net->sent(wire::Request::kGetDevices);
    for (size_t i = lookupsBefore; i < asked.size(); ++i) {
      lookups.emplace_back(asked[i].get_devices().usernames().begin(), asked[i].get_devices().usernames().end());
    }
    std::vector<std::vector<std::string>> wantLookups;
    if (!c.devicesKnown) wantLookups.push_back(names);
    if (c.fault == Fault::directory) {
      for (const auto& n : names) wantLookups.push_back({n});
    }
    EXPECT_EQ(lookups, wantLookups);
    EXPECT_EQ(commits, c.commits);
    std::vector<std::vector<std::string>> acks;
    if (c.fault != Fault::none) {
      for (const auto& e : envs) acks.push_back({e.msg_id()});
    } else {
      acks.emplace_back();
      for (const auto& e : envs) acks.back().push_back(e.msg_id());
    }
    EXPECT_EQ(bob.ackRequests(acksBefore), acks);
    std::vector<std::string> added;
    for (const auto& e : bob.ofCase(apipb::Event::kMessageAdded)) added.push_back(e.message_added().message().text());
    EXPECT_EQ(added, texts);
    // Each sender's session stands at bob, answered by his first reply, and nothing waits.
    EXPECT_TRUE(bob.peer().deferred().empty());
    for (size_t s = 0; s < senders.size(); ++s) {
      bob.inTx([&](store::Tx& t) -> Error {
        auto rows = t.sessions(names[s], senders[s]->id);
        EXPECT_TRUE(rows && rows->size() == 1u) << names[s];
        return Error();
      });
      bob.send(names[s], "welcome " + names[s]);
      bob.peer().flush(bg());
      senders[s]->deliver();
      auto got = senders[s]->messages("bob");
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const store::Message& m) {
        return !m.mine && !m.undecryptable && m.body == "welcome " + names[s];
      })) << names[s];
    }
  }
}

// Group texts whose key has not come wait for it in the store, also when they came in one run: they share its
// commit and its Ack. The key that arrives in the run opens them, and the texts behind it share one commit and
// one Ack after it.
TEST(BatchedIntake, GroupTextsWaitForTheirKeyAndTheKeyInTheRunOpensThem) {
  FakeHub hub;
  Dev alice{hub, newAccount("alice"), t0()};
  Dev bob{hub, newAccount("bob"), t0()};
  const std::string id = alice.createGroup("Team", {"bob"});
  bob.deliver();  // the group's state
  for (const char* t : {"a", "b", "c", "d", "e"}) {
    alice.send(id, t);
    alice.peer().flush(bg());
  }
  std::vector<wire::Envelope> key, texts;
  for (auto& e : hub.take("bob", bob.id)) (e.type() == wire::ENVELOPE_GROUP ? texts : key).push_back(e);
  ASSERT_EQ(key.size(), 1u);
  ASSERT_EQ(texts.size(), 5u);
  // a and b overtake the key; c, d and e come behind it.
  std::vector<wire::Envelope> run = {texts[0], texts[1], key[0], texts[2], texts[3], texts[4]};
  bob.take();
  const size_t acksBefore = bob.net->count(wire::Request::kAck);
  bob.arrive(run);
  EXPECT_EQ(bob.peer().heldForKey(), 0u);
  const std::vector<std::vector<std::string>> want = {{texts[0].msg_id(), texts[1].msg_id()},
                                                      {key[0].msg_id()},
                                                      {texts[2].msg_id(), texts[3].msg_id(), texts[4].msg_id()}};
  EXPECT_EQ(bob.ackRequests(acksBefore), want);
  std::vector<std::string> added;
  for (const auto& e : bob.ofCase(apipb::Event::kMessageAdded)) {
    const auto& m = e.message_added().message();
    added.push_back(m.undecryptable() ? "<undecryptable>" : m.text());
  }
  EXPECT_EQ(added, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// After a large catch-up, once the deliveries pause, the store's cached pages go back to the heap and the heap
// to the system; a smaller intake keeps them.
TEST(BatchedIntake, ALargeCatchUpGivesItsMemoryBackOnceDeliveriesPause) {
  Queued w;
  w.bob.releaseMemoryAfter = 4;
  w.bob.restart();
  auto cacheBytes = [&] {
    int used = 0, highest = 0;
    w.bob.inTx([&](store::Tx& t) -> Error {
      sqlite3_db_status(store::testing::connection(t), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
      return Error();
    });
    return used;
  };
  auto releaseTimers = [&] {
    auto armed = w.bob.timers->armed();
    return std::count(armed.begin(), armed.end(), std::chrono::milliseconds(2000));
  };
  const std::string given = "memory of a large catch-up given back";

  w.arrive(w.queued({"one", "two", "three"}));
  EXPECT_EQ(releaseTimers(), 0) << "three is not a large catch-up";
  w.arrive(w.queued({"four"}));
  w.arrive(w.queued({"five"}));
  EXPECT_EQ(releaseTimers(), 2) << "armed anew with each batch";
  EXPECT_EQ(w.bob.timers->pending(), 1u);
  const int before = cacheBytes();
  EXPECT_GT(before, 0);
  EXPECT_EQ(w.bob.logged(given), 0u);

  EXPECT_EQ(w.bob.timers->fire(), 1u);
  w.bob.peer().runJobs(bg());
  EXPECT_EQ(w.bob.logged(given), 1u);
  EXPECT_LT(cacheBytes(), before / 4);
  // The count starts again: the next small intake keeps its memory.
  w.arrive(w.queued({"six"}));
  EXPECT_EQ(releaseTimers(), 2);
  EXPECT_EQ(w.addedTexts(), (std::vector<std::string>{"one", "two", "three", "four", "five", "six"}));
}

TEST(BatchedIntake, ADeliveryBehindAnotherPushWaitsForIt) {
  Queued w;
  auto envs = w.queued({"before", "also before", "after"});
  w.post(envs[0]);
  w.post(envs[1]);
  wire::Push changed;
  changed.mutable_peer_devices_changed()->set_username("alice");
  w.bob.eng->HandlePush(changed);
  w.post(envs[2]);
  const size_t requestsBefore = w.bob.net->requests.size();
  w.bob.peer().runJobs(bg());
  EXPECT_EQ(w.ackRequests(),
            (std::vector<std::vector<std::string>>{Queued::ids(envs, {0, 1}), Queued::ids(envs, {2})}));
  // The device list was asked for between the two acknowledgements.
  std::vector<wire::Request::BodyCase> order;
  for (size_t i = requestsBefore; i < w.bob.net->requests.size(); ++i)
    order.push_back(w.bob.net->requests[i].body_case());
  EXPECT_EQ(order, (std::vector<wire::Request::BodyCase>{wire::Request::kAck, wire::Request::kGetDevices,
                                                         wire::Request::kAck}));
  EXPECT_EQ(w.addedTexts(), (std::vector<std::string>{"before", "also before", "after"}));
}

// One envelope of a batch that fails, or needs more than an ordinary application, keeps exactly the outcome it
// has on its own, and the others theirs.
TEST(BatchedIntake, AnEnvelopeThatFailsOrGoesAloneKeepsItsOwnOutcome) {
  struct Case {
    std::string name;
    std::function<void(wire::Envelope&)> spoil;  // applied to the third envelope
    std::function<Error(int call)> fail;         // the store's answer for the third, by call
    std::vector<std::string> stored;
    std::vector<size_t> acked;     // envelopes acknowledged, in order
    std::vector<size_t> deferred;  // envelopes waiting in memory
  };
  auto keep = [](wire::Envelope&) {};
  auto never = [](int) { return Error(); };
  const std::vector<Case> cases = {
      {"store fails once: rolled back, then each on its own",
       keep,
       [](int call) { return call == 1 ? Error::msg("store: disk full") : Error(); },
       {"a", "b", "c", "d"},
       {0, 1, 2, 3},
       {}},
      {"store keeps failing: that one waits, unacknowledged",
       keep,
       [](int) { return Error::msg("store: disk full"); },
       {"a", "b", "d"},
       {0, 1, 3},
       {2}},
      {"content id differs: dropped and acknowledged",
       [](wire::Envelope& e) { e.set_msg_id("not-the-content-id"); },
       never,
       {"a", "b", "d"},
       {0, 1, 2, 3},
       {}},
      {"undecryptable: a placeholder",
       [](wire::Envelope& e) {
         std::string ct = e.ciphertext();  // the end of every kind's sealed bytes: a tag or a signature
         ct.back() = static_cast<char>(ct.back() ^ 1);
         e.set_ciphertext(ct);
       },
       never,
       {"a", "b", "<undecryptable>", "d"},
       {0, 1, 2, 3},
       {}},
  };
  for (Kind kind : kKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kindName(kind) + ": " + c.name);
      Queued w(kind);
      auto envs = w.queued({"a", "b", "c", "d"});
      c.spoil(envs[2]);
      int calls = 0;
      const std::string third = envs[2].msg_id();
      w.bob.peer().setFailEnvelope(
          [&](const wire::Envelope& e) { return e.msg_id() == third ? c.fail(++calls) : Error(); });
      w.arrive(envs);
      EXPECT_EQ(w.addedTexts(), c.stored);
      auto sorted = c.stored;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(w.storedTexts(), sorted);
      EXPECT_EQ(w.ackedSince(), Queued::ids(envs, c.acked));
      std::vector<std::string> deferred;
      for (const auto& e : w.bob.peer().deferred()) deferred.push_back(e.msg_id());
      EXPECT_EQ(deferred, Queued::ids(envs, c.deferred));
    }
  }
}

}  // namespace
}  // namespace quorl::engine
