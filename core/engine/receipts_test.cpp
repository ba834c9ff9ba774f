// Read marks and receipts, typing notifications, revocation and conversation deletion, on an injected clock
// against the in-memory server.

#include <gtest/gtest.h>

#include "core/engine/engine_testing.h"

namespace quorl::engine {
namespace {

using test::bg;
using test::contentOf;
using test::Dev;
using test::t0;
using namespace std::chrono_literals;

store::Conversation conversation(Dev& d, const std::string& id) {
  store::Conversation out;
  d.inTx([&](store::Tx& t) -> Error {
    auto c = t.getConversation(id);
    if (!c) return c.error();
    out = *c;
    return Error();
  });
  return out;
}

std::optional<store::Message> message(Dev& d, const std::string& id) {
  std::optional<store::Message> out;
  d.inTx([&](store::Tx& t) -> Error {
    auto m = t.getMessage(id);
    if (m) out = *m;
    return m || m.error().is(store::ErrNotFound) ? Error() : m.error();
  });
  return out;
}

// Stores a conversation and messages in it directly, as if they had come in (or, for own ones, gone out).
void storeConv(Dev& d, const std::string& id, store::ConvKind kind = store::ConvKind::Direct) {
  d.inTx([&](store::Tx& t) {
    store::Conversation c;
    c.id = id;
    c.kind = kind;
    c.title = id;
    return t.upsertConversation(c);
  });
}

store::Message storeMessage(Dev& d, const std::string& conv, const std::string& id, const std::string& sender,
                            int64_t sentTs, bool undecryptable = false) {
  store::Message m;
  m.id = id;
  m.convId = conv;
  m.senderUser = sender;
  m.senderDevice = "dev";
  m.sentTs = sentTs;
  m.body = "text " + id;
  m.mine = sender == d.user;
  if (!m.mine) m.serverTs = sentTs;  // a server whose clock agrees with the sender's
  m.undecryptable = undecryptable;
  if (m.mine) m.status = store::MessageStatus::Sent;
  d.inTx([&](store::Tx& t) -> Error {
    auto ins = t.insertMessage(m);
    if (!ins) return ins.error();
    return m.mine ? Error() : t.bumpUnread(conv, sentTs);
  });
  return m;
}

// prefix and the number in five digits, so that ids sort as their numbers.
std::string padded(const std::string& prefix, int i) {
  std::string n = std::to_string(i);
  return prefix + std::string(5 - n.size(), '0') + n;
}

int64_t ms(SystemTime t) { return base::unixMillis(t); }

class ReceiptsTest : public ::testing::Test {
 protected:
  FakeHub hub;
  identity::Identity aliceAcct = newAccount("alice");
  identity::Identity bobAcct = newAccount("bob");
  identity::Identity carolAcct = newAccount("carol");
};

// ---- read marks and receipts ----

TEST_F(ReceiptsTest, MarkingReadQueuesAReadSyncAndReceiptsInRunsOf500) {
  struct Case {
    const char* settings;  // null: none stored
    std::vector<int> receipts;
  } cases[] = {
      {nullptr, {500, 500, 201}},
      {R"({"read_receipts":true})", {500, 500, 201}},
      {R"({"read_receipts":false})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "none");
    FakeHub h;
    Dev alice(h, aliceAcct, t0());
    if (c.settings) alice.inTx([&](store::Tx& t) { return t.putKV("settings", base::bytesOf(c.settings)); });
    storeConv(alice, "bob");
    const int64_t start = ms(t0());
    std::vector<std::string> ids;
    for (int i = 0; i < 1201; ++i) {
      ids.push_back(padded("m-", i));
      storeMessage(alice, "bob", ids.back(), "bob", start + i);
    }
    storeMessage(alice, "bob", "undecryptable", "bob", start + 1201, true);
    storeMessage(alice, "bob", "own", "alice", start + 1300);
    ASSERT_EQ(conversation(alice, "bob").unread, 1202);

    ASSERT_FALSE(alice.eng->MarkRead(bg(), "bob"));
    EXPECT_TRUE(alice.peer().takeFlushRequest());
    auto items = alice.outbox();
    ASSERT_EQ(items.size(), 1 + c.receipts.size());
    ASSERT_TRUE(contentOf(items[0]).has_read_sync());
    EXPECT_TRUE(items[0].recipients.empty());  // the own devices only
    EXPECT_EQ(contentOf(items[0]).read_sync().conv_id(), "bob");
    // The server time of the newest incoming message: own messages sent here have none.
    EXPECT_EQ(contentOf(items[0]).read_sync().read_ts(), start + 1201);
    std::vector<std::string> receipted;
    for (size_t i = 0; i < c.receipts.size(); ++i) {
      const auto& item = items[i + 1];
      EXPECT_EQ(item.kind, OutboxKind::Fanout);
      EXPECT_EQ(item.recipients, std::vector<std::string>{"bob"});
      auto r = contentOf(item);
      ASSERT_TRUE(r.has_receipt());
      EXPECT_EQ(r.receipt().msg_ids_size(), c.receipts[i]);
      receipted.insert(receipted.end(), r.receipt().msg_ids().begin(), r.receipt().msg_ids().end());
    }
    if (!c.receipts.empty()) {
      EXPECT_EQ(receipted, ids);  // in order, the undecryptable one left out
    }

    auto convs = alice.ofCase(apipb::Event::kConversationUpdated);
    ASSERT_EQ(convs.size(), 1u);
    EXPECT_EQ(convs[0].conversation_updated().conversation().unread(), 0u);
    EXPECT_EQ(conversation(alice, "bob").readTs, start + 1201);

    // Already at the newest message: succeeds, queues and emits nothing.
    alice.take();
    ASSERT_FALSE(alice.eng->MarkRead(bg(), "bob"));
    EXPECT_EQ(alice.outbox().size(), items.size());
    EXPECT_TRUE(alice.take().empty());
  }
}

TEST_F(ReceiptsTest, MarkingReadRefusesAnUnknownConversationAndChangesNothingOnABadSetting) {
  Dev alice(hub, aliceAcct, t0());
  Error err = alice.eng->MarkRead(bg(), "nobody");
  EXPECT_TRUE(err.is(base::ErrInvalidArgument));
  EXPECT_EQ(err.text(), "invalid argument: unknown conversation");

  storeConv(alice, "bob");
  storeMessage(alice, "bob", "m1", "bob", ms(t0()));
  alice.inTx([&](store::Tx& t) { return t.putKV("settings", base::bytesOf("not json")); });
  EXPECT_TRUE(alice.eng->MarkRead(bg(), "bob"));
  EXPECT_EQ(conversation(alice, "bob").unread, 1);  // the whole mark is undone
  EXPECT_EQ(conversation(alice, "bob").readTs, 0);
  EXPECT_EQ(alice.outboxRows(), 0u);
  EXPECT_TRUE(alice.take().empty());
}

TEST_F(ReceiptsTest, InAGroupEachSenderGetsOnlyTheirOwnIdsFirstComeFirst) {
  Dev alice(hub, aliceAcct, t0());
  const std::string gid = "g-" + std::string(32, 'a');
  alice.inTx([&](store::Tx& t) {
    store::Group g;
    g.id = gid;
    g.name = "team";
    g.creator = "alice";
    g.members = std::vector<std::string>{"alice", "bob", "carol"};
    g.active = true;
    return t.putGroup(g);
  });
  storeConv(alice, gid, store::ConvKind::Group);
  const int64_t start = ms(t0());
  storeMessage(alice, gid, "c1", "carol", start + 1);
  storeMessage(alice, gid, "b1", "bob", start + 2);
  storeMessage(alice, gid, "c2", "carol", start + 3);
  ASSERT_FALSE(alice.eng->MarkRead(bg(), gid));
  auto items = alice.outbox();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(contentOf(items[0]).has_read_sync());
  EXPECT_EQ(items[1].recipients, std::vector<std::string>{"carol"});
  auto toCarol = contentOf(items[1]);
  EXPECT_EQ(std::vector<std::string>(toCarol.receipt().msg_ids().begin(), toCarol.receipt().msg_ids().end()),
            (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(items[2].recipients, std::vector<std::string>{"bob"});
  EXPECT_EQ(contentOf(items[2]).receipt().msg_ids(0), "b1");
}

TEST_F(ReceiptsTest, AReceiptRaisesOwnMessagesToReadOnlyFromThePeer) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  Dev carol(hub, carolAcct, t0());
  alice.startDirect("bob");
  auto one = alice.send("bob", "one");
  alice.peer().flush(bg());
  ASSERT_EQ(message(alice, one.id)->status, store::MessageStatus::Sent);
  ASSERT_EQ(bob.deliver(), 1u);
  ASSERT_FALSE(bob.eng->MarkRead(bg(), "alice"));
  bob.peer().flush(bg());
  alice.take();
  ASSERT_EQ(alice.deliver(), 1u);  // the receipt (bob has no other device for the read mark)
  EXPECT_EQ(message(alice, one.id)->status, store::MessageStatus::Read);
  auto updated = alice.ofCase(apipb::Event::kMessageUpdated);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].message_updated().message().status(), apipb::STATUS_READ);
  auto convs = alice.ofCase(apipb::Event::kConversationUpdated);
  ASSERT_EQ(convs.size(), 1u);
  EXPECT_EQ(convs[0].conversation_updated().conversation().last_status(), apipb::STATUS_READ);

  // The same receipt again raises nothing: a status never moves back or repeats.
  content::Content again;
  again.mutable_receipt()->add_msg_ids(one.id);
  alice.take();
  ASSERT_FALSE(bob.peer().sendFanout(bg(), bob.peer().newMsgID(), {"alice"}, bytes(again.SerializeAsString())));
  ASSERT_EQ(alice.deliver(), 1u);
  EXPECT_TRUE(alice.take().empty());

  // A receipt from someone the message was not for, or naming another user's message, changes nothing.
  auto two = alice.send("bob", "two");
  alice.peer().flush(bg());
  ASSERT_EQ(bob.deliver(), 1u);
  storeConv(alice, "carol");
  auto fromCarol = storeMessage(alice, "carol", "from-carol", "carol", ms(t0()));
  content::Content forged;
  forged.mutable_receipt()->add_msg_ids(two.id);
  forged.mutable_receipt()->add_msg_ids(fromCarol.id);
  forged.mutable_receipt()->add_msg_ids("unknown-id");
  alice.take();
  ASSERT_FALSE(carol.peer().sendFanout(bg(), carol.peer().newMsgID(), {"alice"}, bytes(forged.SerializeAsString())));
  ASSERT_EQ(alice.deliver(), 1u);
  EXPECT_EQ(message(alice, two.id)->status, store::MessageStatus::Sent);
  EXPECT_TRUE(alice.take().empty());
}

TEST_F(ReceiptsTest, AReceiptRaisesAtMostItsFirst500Ids) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  alice.send("bob", "opens the session");
  alice.peer().flush(bg());
  ASSERT_EQ(bob.deliver(), 1u);
  content::Content r;
  for (int i = 0; i < 600; ++i) {
    auto id = padded("own-", i);
    storeMessage(alice, "bob", id, "alice", ms(t0()) + i);
    r.mutable_receipt()->add_msg_ids(id);
  }
  alice.take();
  ASSERT_FALSE(bob.peer().sendFanout(bg(), bob.peer().newMsgID(), {"alice"}, bytes(r.SerializeAsString())));
  ASSERT_EQ(alice.deliver(), 1u);
  EXPECT_EQ(alice.ofCase(apipb::Event::kMessageUpdated).size(), 500u);
  EXPECT_EQ(message(alice, "own-00499")->status, store::MessageStatus::Read);
  EXPECT_EQ(message(alice, "own-00500")->status, store::MessageStatus::Sent);
}

TEST_F(ReceiptsTest, AReadMarkFollowsOnTheOwnDevicesWithReceiptsOff) {
  Dev alice(hub, aliceAcct, t0());
  Dev alice2(hub, sameAccount(aliceAcct), t0());
  Dev bob(hub, bobAcct, t0());
  alice.inTx([&](store::Tx& t) { return t.putKV("settings", base::bytesOf(R"({"read_receipts":false})")); });
  bob.startDirect("alice");
  bob.send("alice", "hello both");
  bob.peer().flush(bg());
  ASSERT_EQ(alice.deliver(), 1u);
  ASSERT_EQ(alice2.deliver(), 1u);
  ASSERT_EQ(conversation(alice2, "bob").unread, 1);

  ASSERT_FALSE(alice.eng->MarkRead(bg(), "bob"));
  alice.peer().flush(bg());
  EXPECT_EQ(bob.deliver(), 0u);  // no receipt
  alice2.take();
  ASSERT_EQ(alice2.deliver(), 1u);
  EXPECT_EQ(conversation(alice2, "bob").unread, 0);
  auto convs = alice2.ofCase(apipb::Event::kConversationUpdated);
  ASSERT_EQ(convs.size(), 1u);
  EXPECT_EQ(convs[0].conversation_updated().conversation().unread(), 0u);
  EXPECT_TRUE(alice2.ofCase(apipb::Event::kMessageUpdated).empty());
  EXPECT_EQ(alice2.outboxRows(), 0u);  // a device that follows a mark sends no receipts

  // An older mark, or one for a conversation this device does not have, changes nothing.
  const int64_t mark = conversation(alice2, "bob").readTs;
  for (auto [conv, ts] : {std::pair<std::string, int64_t>{"bob", 1}, {"nobody", mark + 1000}}) {
    content::Content c;
    c.mutable_read_sync()->set_conv_id(conv);
    c.mutable_read_sync()->set_read_ts(ts);
    alice2.take();
    ASSERT_FALSE(alice.peer().sendFanout(bg(), alice.peer().newMsgID(), {}, bytes(c.SerializeAsString())));
    ASSERT_EQ(alice2.deliver(), 1u);
    EXPECT_TRUE(alice2.take().empty());
  }
  EXPECT_EQ(conversation(alice2, "bob").readTs, mark);
}

// ---- typing ----

class TypingTest : public ReceiptsTest {
 protected:
  void SetUp() override {
    alice.startDirect("bob");
    alice.send("bob", "opens the session");
    alice.peer().flush(bg());
    ASSERT_EQ(bob.deliver(), 1u);
    alice.take();
    bob.take();
  }
  size_t sends() { return alice.net->count(wire::Request::kSend); }
  Error typing(bool on) { return alice.eng->SetTyping(bg(), "bob", on); }

  Dev alice{hub, aliceAcct, t0()};
  Dev bob{hub, bobAcct, t0()};
};

TEST_F(TypingTest, AnUnchangedFlagIsRepeatedOnlyAfterThreeSeconds) {
  const size_t base = sends();
  ASSERT_FALSE(typing(true));
  ASSERT_FALSE(typing(true));
  alice.clock->advance(2999ms);
  ASSERT_FALSE(typing(true));
  EXPECT_EQ(sends(), base + 1);       // three within 3 s: one send
  EXPECT_EQ(alice.outboxRows(), 0u);  // never queued
  alice.clock->advance(1ms);
  ASSERT_FALSE(typing(true));
  EXPECT_EQ(sends(), base + 2);  // 3 s after the last one

  ASSERT_FALSE(typing(false));
  ASSERT_FALSE(typing(false));
  EXPECT_EQ(sends(), base + 3);  // true, false, false: the false once

  ASSERT_FALSE(typing(true));
  EXPECT_EQ(sends(), base + 4);
  alice.send("bob", "sent");
  alice.peer().flush(bg());
  const size_t afterText = sends();
  ASSERT_FALSE(typing(true));  // at once after a message, within the 3 s
  EXPECT_EQ(sends(), afterText + 1);

  bob.deliver();
  auto seen = bob.ofCase(apipb::Event::kTyping);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].typing().conv_id(), "alice");
  EXPECT_EQ(seen[0].typing().username(), "alice");
  EXPECT_TRUE(seen[0].typing().typing());
  EXPECT_FALSE(seen[2].typing().typing());
  EXPECT_EQ(bob.outboxRows(), 0u);
}

TEST_F(TypingTest, NothingIsSentWithoutAConnectionAPeerSessionOrForAGroup) {
  const size_t base = sends();
  alice.net->connected = false;
  ASSERT_FALSE(typing(true));
  alice.net->connected = true;

  storeConv(alice, "carol");  // no session with carol
  ASSERT_FALSE(alice.eng->SetTyping(bg(), "carol", true));
  const std::string gid = "g-" + std::string(32, 'b');
  storeConv(alice, gid, store::ConvKind::Group);
  ASSERT_FALSE(alice.eng->SetTyping(bg(), gid, true));
  EXPECT_EQ(sends(), base);

  Error err = alice.eng->SetTyping(bg(), "nobody", true);
  EXPECT_TRUE(err.is(base::ErrInvalidArgument));
  EXPECT_EQ(err.text(), "invalid argument: unknown conversation");

  // A failed send is forgotten, so the next call tries again.
  alice.net->fail(wire::Request::kSend, wire::ERR_OK);
  ASSERT_FALSE(typing(true));
  ASSERT_FALSE(typing(true));
  EXPECT_EQ(sends(), base + 2);
  EXPECT_EQ(bob.deliver(), 1u);
}

TEST_F(TypingTest, ANoticeShowsOnlyWhileFreshAndOnlyFromAPeerOfADirectChat) {
  Dev carol(hub, carolAcct, t0());
  // `age`: how long before bob's now the server took the notice in; `senderClock`: how far the sender's own
  // clock, which stamps the content, is off.
  auto notice = [&](Dev& from, std::chrono::milliseconds age, std::chrono::milliseconds senderClock, bool on = true) {
    content::Content c;
    c.mutable_typing()->set_typing(on);
    c.set_sent_by_me(true);
    c.set_sent_ts(ms(bob.clock->wallNow()) + senderClock.count());
    bob.take();
    hub.serverMs = ms(bob.clock->wallNow()) - age.count() - 1;  // the send takes the next millisecond
    ASSERT_FALSE(from.peer().sendFanout(bg(), from.peer().newMsgID(), {"bob"}, bytes(c.SerializeAsString())));
    ASSERT_EQ(bob.deliver(), 1u);
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds age, senderClock;
    bool shows;
  } cases[] = {
      {"taken in 16 s ago", 16s, 0s, false},
      {"taken in 14 s ago", 14s, 0s, true},
      {"the sender's clock a minute behind", 0s, -60s, true},
      {"the sender's clock a minute ahead", 0s, 60s, true},
      {"stale, whatever the sender's clock says", 16s, 60s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notice(alice, c.age, c.senderClock);
    auto events = bob.take();
    ASSERT_EQ(events.size(), c.shows ? 1u : 0u);
    if (c.shows) {
      EXPECT_TRUE(events[0].typing().typing());
    }
  }
  notice(alice, 0s, 0s, false);
  auto events = bob.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].typing().typing());

  notice(carol, 0s, 0s);  // no conversation with carol
  EXPECT_TRUE(bob.take().empty());
  EXPECT_TRUE(bob.messages("carol").empty());
}

// Each device on a clock of its own: alice's runs a minute behind bob's, which the server's agrees with.
TEST_F(TypingTest, APeerWhoseClockRunsBehindIsSeenTyping) {
  alice.clock->setWall(bob.clock->wallNow() - 60s);
  hub.serverMs = ms(bob.clock->wallNow());
  ASSERT_FALSE(typing(true));
  ASSERT_EQ(bob.deliver(), 1u);
  auto events = bob.ofCase(apipb::Event::kTyping);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].typing().typing());
}

// ---- revocation ----

class RevokeTest : public TypingTest {};

TEST_F(RevokeTest, ARevokedMessageGoesOnEveryDeviceAndNeverComesBack) {
  Dev alice2(hub, sameAccount(aliceAcct), t0());
  alice.clock->advance(kDeviceListFresh);  // the own list alice fetched before alice2 existed is fetched again
  alice.clock->advance(1ms);
  auto first = alice.send("bob", "first");
  alice.clock->advance(1ms);
  auto last = alice.send("bob", "last");
  alice.peer().flush(bg());
  ASSERT_EQ(bob.deliver(), 2u);
  ASSERT_EQ(alice2.deliver(), 2u);

  ASSERT_FALSE(alice.eng->RevokeMessage(bg(), last.id));
  EXPECT_TRUE(alice.peer().takeFlushRequest());
  EXPECT_FALSE(message(alice, last.id));
  auto deleted = alice.ofCase(apipb::Event::kMessageDeleted);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].message_deleted().conv_id(), "bob");
  EXPECT_EQ(deleted[0].message_deleted().msg_id(), last.id);
  EXPECT_EQ(conversation(alice, "bob").lastText, "first");  // the previous message shows now

  alice.peer().flush(bg());
  bob.take();
  ASSERT_EQ(bob.deliver(), 1u);
  EXPECT_FALSE(message(bob, last.id));
  EXPECT_TRUE(message(bob, first.id));
  ASSERT_EQ(bob.ofCase(apipb::Event::kMessageDeleted).size(), 1u);
  EXPECT_EQ(bob.ofCase(apipb::Event::kMessageDeleted)[0].message_deleted().conv_id(), "alice");
  EXPECT_EQ(conversation(bob, "alice").lastText, "first");
  ASSERT_EQ(alice2.deliver(), 1u);  // the own device takes it from the content's conversation
  EXPECT_FALSE(message(alice2, last.id));

  // A copy that comes later (a repeat of the original envelope) is refused.
  content::Content again;
  again.mutable_text()->set_body("last");
  again.set_sent_ts(last.sentTs);
  bob.take();
  ASSERT_FALSE(alice.peer().sendFanout(bg(), last.id, {"bob"}, bytes(again.SerializeAsString())));
  ASSERT_EQ(bob.deliver(), 1u);
  EXPECT_FALSE(message(bob, last.id));
  EXPECT_TRUE(bob.take().empty());
}

TEST_F(RevokeTest, ARevokeThatComesFirstWins) {
  const std::string id = alice.peer().newMsgID();
  content::Content revoke;
  revoke.mutable_revoke()->set_msg_id(id);
  revoke.set_conv_id("bob");
  ASSERT_FALSE(alice.peer().sendFanout(bg(), alice.peer().newMsgID(), {"bob"}, bytes(revoke.SerializeAsString())));
  content::Content text;
  text.mutable_text()->set_body("never shown");
  text.set_sent_ts(ms(t0()));
  ASSERT_FALSE(alice.peer().sendFanout(bg(), id, {"bob"}, bytes(text.SerializeAsString())));
  ASSERT_EQ(bob.deliver(), 2u);
  EXPECT_FALSE(message(bob, id));
  EXPECT_TRUE(bob.ofCase(apipb::Event::kMessageAdded).empty());
  EXPECT_EQ(hub.acks("bob", bob.id).size(), 3u);  // the opening text, the revoke, the late message
}

TEST_F(RevokeTest, RevokingAStillSendingMessageSendsOnlyTheRevoke) {
  alice.net->connected = false;
  auto m = alice.send("bob", "take it back");
  ASSERT_FALSE(alice.eng->RevokeMessage(bg(), m.id));
  auto items = alice.outbox();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(contentOf(items[0]).revoke().msg_id(), m.id);
  EXPECT_EQ(contentOf(items[0]).conv_id(), "bob");
  EXPECT_NE(items[0].msgId, m.id);  // the revoke has an id of its own

  alice.net->connected = true;
  alice.peer().flush(bg());
  for (const auto& req : alice.net->sent(wire::Request::kSend)) EXPECT_NE(req.send().msg_id(), m.id);
  ASSERT_EQ(bob.deliver(), 1u);
  EXPECT_TRUE(bob.take().empty());
  EXPECT_FALSE(message(bob, m.id));
}

TEST_F(RevokeTest, OnlyTheSenderRevokesAndOnlyWhereTheMessageWasSaid) {
  Dev carol(hub, carolAcct, t0());
  auto mine = alice.send("bob", "alice's");
  alice.peer().flush(bg());
  ASSERT_EQ(bob.deliver(), 1u);

  // Carol names alice's message: ignored, though the id is barred for a message of carol's.
  content::Content forged;
  forged.mutable_revoke()->set_msg_id(mine.id);
  bob.take();
  ASSERT_FALSE(carol.peer().sendFanout(bg(), carol.peer().newMsgID(), {"bob"}, bytes(forged.SerializeAsString())));
  ASSERT_EQ(bob.deliver(), 1u);
  EXPECT_TRUE(message(bob, mine.id));
  EXPECT_TRUE(bob.take().empty());

  // Alice names a message of hers that bob keeps in another conversation.
  storeConv(bob, "carol");
  storeMessage(bob, "carol", "alice-in-carol", "alice", ms(t0()));
  content::Content elsewhere;
  elsewhere.mutable_revoke()->set_msg_id("alice-in-carol");
  ASSERT_FALSE(alice.peer().sendFanout(bg(), alice.peer().newMsgID(), {"bob"}, bytes(elsewhere.SerializeAsString())));
  bob.take();
  ASSERT_EQ(bob.deliver(), 1u);
  EXPECT_TRUE(message(bob, "alice-in-carol"));
  EXPECT_TRUE(bob.take().empty());

  // Revoking someone else's message is refused, an unknown one is not found; nothing is queued.
  const size_t queued = bob.outboxRows();
  Error err = bob.eng->RevokeMessage(bg(), mine.id);
  EXPECT_TRUE(err.is(base::ErrForbidden));
  EXPECT_EQ(err.text(), "forbidden: only your own messages can be deleted");
  EXPECT_TRUE(message(bob, mine.id));
  EXPECT_TRUE(bob.eng->RevokeMessage(bg(), "no-such-id").is(store::ErrNotFound));
  EXPECT_EQ(bob.outboxRows(), queued);
}

TEST_F(RevokeTest, AGroupMessageIsRevokedOnlyWhileAMember) {
  const std::string gid = "g-" + std::string(32, 'c');
  alice.inTx([&](store::Tx& t) {
    store::Group g;
    g.id = gid;
    g.name = "left";
    g.creator = "bob";
    g.members = std::vector<std::string>{"bob"};
    g.active = false;
    return t.putGroup(g);
  });
  storeConv(alice, gid, store::ConvKind::Group);
  storeMessage(alice, gid, "said-before-leaving", "alice", ms(t0()));
  Error err = alice.eng->RevokeMessage(bg(), "said-before-leaving");
  EXPECT_TRUE(err.is(base::ErrForbidden));
  EXPECT_EQ(err.text(), "forbidden: not a member of this group");
  EXPECT_TRUE(message(alice, "said-before-leaving"));
}

// ---- conversation deletion ----

TEST_F(RevokeTest, DeletingAConversationDropsItsQueuedMessagesOnly) {
  storeConv(alice, "carol");
  alice.net->connected = false;
  alice.send("bob", "queued to bob");
  alice.send("carol", "queued to carol");
  storeMessage(alice, "bob", "from-bob", "bob", ms(t0()) + 10);
  ASSERT_FALSE(alice.eng->MarkRead(bg(), "bob"));  // a read mark and a receipt for bob
  std::string opening;
  for (const auto& m : alice.messages("bob")) {
    if (m.body == "opens the session") opening = m.id;
  }
  ASSERT_FALSE(alice.eng->RevokeMessage(bg(), opening));  // a revoke of a message sent before
  ASSERT_EQ(alice.outbox().size(), 5u);
  alice.take();

  ASSERT_FALSE(alice.eng->DeleteConversation(bg(), "bob"));
  auto left = alice.outbox();
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(contentOf(left[0]).text().body(), "queued to carol");
  EXPECT_TRUE(contentOf(left[1]).has_read_sync());
  EXPECT_TRUE(contentOf(left[2]).has_receipt());
  EXPECT_TRUE(contentOf(left[3]).has_revoke());
  EXPECT_TRUE(alice.messages("bob").empty());
  EXPECT_EQ(alice.messages("carol").size(), 1u);
  auto events = alice.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].conversation_deleted().conv_id(), "bob");
  alice.inTx([](store::Tx& t) -> Error {
    EXPECT_TRUE(t.getConversation("bob").error().is(store::ErrNotFound));
    return Error();
  });
  EXPECT_TRUE(alice.eng->DeleteConversation(bg(), "bob").is(store::ErrNotFound));
  alice.peer().takeFlushRequest();
}

TEST_F(RevokeTest, DeletingWaitsForACallToEndAndLeavesAGroupFirst) {
  alice.peer().addCall("call-1", "bob", apipb::CALL_RINGING, false);
  Error err = alice.eng->DeleteConversation(bg(), "bob");
  EXPECT_TRUE(err.is(base::ErrBadState));
  EXPECT_EQ(err.text(), "bad state: call in progress");
  alice.peer().addCall("call-1", "bob", apipb::CALL_ACTIVE, true);
  EXPECT_TRUE(alice.eng->DeleteConversation(bg(), "bob").is(base::ErrBadState));
  EXPECT_EQ(alice.messages("bob").size(), 1u);
  alice.peer().addCall("call-1", "bob", apipb::CALL_ENDED, true);
  alice.peer().addCall("call-2", "carol", apipb::CALL_RINGING, false);
  EXPECT_FALSE(alice.eng->DeleteConversation(bg(), "bob"));

  // A group still joined is left first; the conversation stays when leaving fails. One left only goes here.
  for (bool active : {true, false}) {
    SCOPED_TRACE(active);
    const std::string gid = "g-" + std::string(32, active ? 'd' : 'e');
    alice.inTx([&](store::Tx& t) {
      store::Group g;
      g.id = gid;
      g.name = "team";
      g.creator = "alice";
      g.members = std::vector<std::string>{"alice", "bob"};
      g.active = active;
      return t.putGroup(g);
    });
    storeConv(alice, gid, store::ConvKind::Group);
    {
      std::lock_guard lk(hub.mu_);
      auto& g = hub.groups[gid];
      g.set_group_id(gid);
      g.set_creator("alice");
      g.add_members("alice");
      g.add_members("bob");
    }
    if (active) {
      alice.net->fail(wire::Request::kGroupLeave, wire::ERR_INTERNAL);
      err = alice.eng->DeleteConversation(bg(), gid);
      EXPECT_TRUE(transport::IsCode(err, wire::ERR_INTERNAL)) << err.text();
      EXPECT_TRUE(err.text().starts_with("leave group: ")) << err.text();
      EXPECT_EQ(conversation(alice, gid).id, gid);
    }
    const size_t leaves = alice.net->count(wire::Request::kGroupLeave);
    err = alice.eng->DeleteConversation(bg(), gid);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(alice.net->count(wire::Request::kGroupLeave), leaves + (active ? 1 : 0));
  }
  EXPECT_EQ(hub.take("bob", bob.id).size(), 0u);  // nobody is told
}

}  // namespace
}  // namespace quorl::engine
