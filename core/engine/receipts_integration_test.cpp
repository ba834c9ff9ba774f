// Read marks, receipts, typing, revocation and conversation deletion between whole clients over the stand-in
// server, with stores on disk: two accounts, one of them with a second device.

#include <gtest/gtest.h>

#include "core/engine/engine_harness.h"
#include "core/engine/engine_testing.h"

namespace quorl::engine {
namespace {

using harness::Client;
using namespace std::chrono_literals;

class ReceiptsStandInTest : public harness::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    alice = registered("alice", aliceAcct);
    bob = registered("bob", bobAcct);
    bob2 = client("bob2");
    ASSERT_FALSE(bob2->setUp(sameAccount(bobAcct), false));
    ASSERT_NO_FATAL_FAILURE(connectAll({alice.get(), bob.get(), bob2.get()}));
    ASSERT_FALSE(alice->startDirect("bob"));
  }

  static std::function<bool(const apipb::Event&)> unreadIs(const std::string& conv, uint32_t n) {
    return [conv, n](const apipb::Event& e) {
      return e.has_conversation_updated() && e.conversation_updated().conversation().conv_id() == conv &&
             e.conversation_updated().conversation().unread() == n;
    };
  }

  static std::function<bool(const apipb::Event&)> deleted(const std::string& id) {
    return [id](const apipb::Event& e) { return e.has_message_deleted() && e.message_deleted().msg_id() == id; };
  }

  static std::vector<OutboxItem> outbox(Client& c) {
    std::vector<OutboxItem> out;
    Error err = c.run([&](const Context& ctx) {
      return c.engine().store().tx(ctx, [&](store::Tx& t) { return test::readOutbox(t, out); });
    });
    EXPECT_FALSE(err) << err.text();
    return out;
  }

  identity::Identity aliceAcct = newAccount("alice");
  identity::Identity bobAcct = newAccount("bob");
  std::unique_ptr<Client> alice, bob, bob2;
};

TEST_F(ReceiptsStandInTest, ReadingOnOneDeviceClearsTheOtherAndTheTicksRise) {
  auto m = alice->sendText("bob", "read me");
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(bob->waitMessage("read me"));
  ASSERT_TRUE(bob2->waitEvent(unreadIs("alice", 1)));

  ASSERT_FALSE(bob->run([&](const Context& ctx) { return bob->engine().MarkRead(ctx, "alice"); }));
  EXPECT_TRUE(bob2->waitEvent(unreadIs("alice", 0)));
  EXPECT_TRUE(alice->waitEvent([&](const apipb::Event& e) {
    return e.has_message_updated() && e.message_updated().message().msg_id() == m->id &&
           e.message_updated().message().status() == apipb::STATUS_READ;
  }));
  EXPECT_TRUE(alice->waitEvent([&](const apipb::Event& e) {
    return e.has_conversation_updated() && e.conversation_updated().conversation().last_status() == apipb::STATUS_READ;
  }));
  // Every status the message showed at the sender, in order: they only rose.
  std::vector<apipb::MessageStatus> ticks;
  for (const auto& e : alice->events()) {
    if (e.has_message_updated() && e.message_updated().message().msg_id() == m->id) {
      ticks.push_back(e.message_updated().message().status());
    }
  }
  EXPECT_TRUE(std::is_sorted(ticks.begin(), ticks.end())) << ::testing::PrintToString(ticks);
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.back(), apipb::STATUS_READ);
  // The second device followed the mark and sent nothing of its own.
  EXPECT_TRUE(outbox(*bob2).empty());
  auto onDisk = bob2->messages("alice");
  ASSERT_EQ(onDisk.size(), 1u);
}

TEST_F(ReceiptsStandInTest, TypingReachesThePeerAndStops) {
  ASSERT_TRUE(alice->sendText("bob", "opens the session"));
  ASSERT_TRUE(bob->waitMessage("opens the session"));
  auto typing = [](bool on) {
    return [on](const apipb::Event& e) {
      return e.has_typing() && e.typing().conv_id() == "alice" && e.typing().username() == "alice" &&
             e.typing().typing() == on;
    };
  };
  ASSERT_FALSE(alice->run([&](const Context& ctx) { return alice->engine().SetTyping(ctx, "bob", true); }));
  EXPECT_TRUE(bob->waitEvent(typing(true)));
  ASSERT_FALSE(alice->run([&](const Context& ctx) { return alice->engine().SetTyping(ctx, "bob", false); }));
  EXPECT_TRUE(bob->waitEvent(typing(false)));
  EXPECT_TRUE(outbox(*alice).empty());
}

TEST_F(ReceiptsStandInTest, ARevokeReachesAnOfflineDeviceWhenItReconnects) {
  auto m = alice->sendText("bob", "oops");
  ASSERT_TRUE(m);
  ASSERT_TRUE(bob->waitMessage("oops"));
  ASSERT_TRUE(bob2->waitMessage("oops"));
  bob2->stop();

  ASSERT_FALSE(alice->run([&](const Context& ctx) { return alice->engine().RevokeMessage(ctx, m->id); }));
  EXPECT_TRUE(alice->waitEvent(deleted(m->id)));
  EXPECT_TRUE(bob->waitEvent(deleted(m->id)));
  EXPECT_TRUE(bob->messages("alice").empty());

  ASSERT_FALSE(bob2->start());
  EXPECT_TRUE(bob2->waitEvent(deleted(m->id)));
  EXPECT_TRUE(bob2->messages("alice").empty());
}

TEST_F(ReceiptsStandInTest, DeletingAConversationDropsItsQueuedRowsAndNothingElse) {
  auto carol = registered("carol", newAccount("carol"));
  ASSERT_FALSE(carol->start());
  ASSERT_TRUE(carol->waitConnected());
  ASSERT_FALSE(bob->startDirect("alice"));
  ASSERT_TRUE(bob->sendText("alice", "from bob"));
  ASSERT_TRUE(alice->waitMessage("from bob"));
  ASSERT_FALSE(alice->startDirect("carol"));

  // Sending fails for now, so the rows stay queued.
  srv_->failNext(wire::Request::kSend, wire::ERR_INTERNAL, 1'000'000);
  ASSERT_TRUE(alice->sendText("bob", "never to bob"));
  ASSERT_TRUE(alice->sendText("carol", "to carol"));
  ASSERT_FALSE(alice->run([&](const Context& ctx) { return alice->engine().MarkRead(ctx, "bob"); }));
  ASSERT_EQ(outbox(*alice).size(), 4u);  // two texts, a read mark, a receipt

  ASSERT_FALSE(alice->run([&](const Context& ctx) { return alice->engine().DeleteConversation(ctx, "bob"); }));
  EXPECT_TRUE(alice->waitEvent([](const apipb::Event& e) {
    return e.has_conversation_deleted() && e.conversation_deleted().conv_id() == "bob";
  }));
  auto left = outbox(*alice);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].recipients, std::vector<std::string>{"carol"});
  EXPECT_TRUE(alice->messages("bob").empty());

  srv_->clearFaults();
  EXPECT_TRUE(carol->waitMessage("to carol", 30s));
  // The receipt went after the dropped text's place in line: bob has it, and never the text.
  EXPECT_TRUE(bob->waitEvent(
      [](const apipb::Event& e) {
        return e.has_message_updated() && e.message_updated().message().status() == apipb::STATUS_READ;
      },
      30s));
  EXPECT_EQ(bob->countAdded("never to bob"), 0u);
  EXPECT_EQ(bob2->countAdded("never to bob"), 0u);
}

// Alice sends only to verified identities and has verified bob. Reading a stranger's text queues no receipt to
// the stranger that could hold back her next text to bob.
TEST_F(ReceiptsStandInTest, ReadingAStrangersTextHoldsBackNothingUnderTheVerifiedOnlyRule) {
  std::string bobsCode;
  ASSERT_FALSE(bob->run([&](const Context& ctx) -> Error {
    auto own = bob->engine().GetSecurity(ctx, "");
    if (!own) return own.error();
    bobsCode = own->own_fingerprint();
    return Error();
  }));
  ASSERT_FALSE(alice->run([&](const Context& ctx) { return alice->engine().VerifyIdentity(ctx, "bob", bobsCode); }));
  ASSERT_FALSE(alice->run([&](const Context& ctx) { return alice->engine().SetRequireVerified(ctx, true); }));

  auto carol = registered("carol", newAccount("carol"));
  ASSERT_NO_FATAL_FAILURE(connectAll({carol.get()}));
  ASSERT_FALSE(carol->startDirect("alice"));
  ASSERT_TRUE(carol->sendText("alice", "hello from a stranger"));
  ASSERT_TRUE(alice->waitMessage("hello from a stranger"));
  ASSERT_FALSE(alice->run([&](const Context& ctx) { return alice->engine().MarkRead(ctx, "carol"); }));

  auto m = alice->sendText("bob", "still reaches bob");
  ASSERT_TRUE(m);
  EXPECT_TRUE(bob->waitMessage("still reaches bob", 30s));
  EXPECT_TRUE(bob2->waitMessage("still reaches bob", 30s));
  // Sent is settled in the commit that takes its row out.
  EXPECT_TRUE(alice->waitEvent([&](const apipb::Event& e) {
    return e.has_message_updated() && e.message_updated().message().msg_id() == m->id &&
           e.message_updated().message().status() == apipb::STATUS_SENT;
  }));
  EXPECT_TRUE(outbox(*alice).empty());
  for (const auto& e : carol->events()) {
    EXPECT_FALSE(e.has_message_updated() && e.message_updated().message().status() == apipb::STATUS_READ);
  }
}

// Devices whose clocks are a minute off: bob's runs behind, carol's ahead, alice's is right.
class ClockSkewStandInTest : public harness::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    alice = registered("alice", newAccount("alice"));
    bob = registered("bob", newAccount("bob"));
    carol = registered("carol", newAccount("carol"));
    bob->adjustDeps = [](Deps& d) { d.Clock = std::make_shared<harness::SkewedClock>(-60s); };
    carol->adjustDeps = [](Deps& d) { d.Clock = std::make_shared<harness::SkewedClock>(60s); };
    ASSERT_NO_FATAL_FAILURE(connectAll({alice.get(), bob.get(), carol.get()}));
  }

  static uint32_t unread(Client& c, const std::string& conv) {
    uint32_t n = 0;
    (void)c.run([&](const Context& ctx) {
      return c.engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        auto got = t.getConversation(conv);
        if (!got) return got.error();
        n = static_cast<uint32_t>(got->unread);
        return Error();
      });
    });
    return n;
  }

  static Error markRead(Client& c, const std::string& conv) {
    return c.run([&](const Context& ctx) { return c.engine().MarkRead(ctx, conv); });
  }

  static std::function<bool(const apipb::Event&)> readAtSender(const std::string& id) {
    return [id](const apipb::Event& e) {
      return e.has_message_updated() && e.message_updated().message().msg_id() == id &&
             e.message_updated().message().status() == apipb::STATUS_READ;
    };
  }

  std::unique_ptr<Client> alice, bob, carol;
};

// Bob's clock is a minute behind: his reply, sent after alice read the chat and answered, still counts as
// unread with her, and her reading it sends him the receipt.
TEST_F(ClockSkewStandInTest, AReplyFromAPeerWhoseClockIsBehindCountsUnread) {
  ASSERT_FALSE(alice->startDirect("bob"));
  ASSERT_FALSE(bob->startDirect("alice"));
  ASSERT_TRUE(bob->sendText("alice", "first"));
  ASSERT_TRUE(alice->waitMessage("first"));
  ASSERT_TRUE(alice->sendText("bob", "answer"));
  ASSERT_TRUE(bob->waitMessage("answer"));
  ASSERT_FALSE(markRead(*alice, "bob"));
  EXPECT_EQ(unread(*alice, "bob"), 0u);

  auto reply = bob->sendText("alice", "reply");
  ASSERT_TRUE(reply);
  ASSERT_TRUE(alice->waitMessage("reply"));
  EXPECT_EQ(unread(*alice, "bob"), 1u);
  ASSERT_FALSE(markRead(*alice, "bob"));
  EXPECT_EQ(unread(*alice, "bob"), 0u);
  EXPECT_TRUE(bob->waitEvent(readAtSender(reply->id), 30s));
}

// Carol's clock is a minute ahead: once alice has read carol's message, bob's newer one still counts as unread
// and is receipted when alice reads it.
TEST_F(ClockSkewStandInTest, AGroupMemberWhoseClockIsAheadHidesNothing) {
  std::optional<store::Conversation> group;
  ASSERT_FALSE(alice->run([&](const Context& ctx) -> Error {
    auto g = alice->engine().CreateGroup(ctx, "skew", {"bob", "carol"});
    if (!g) return g.error();
    group = *g;
    return Error();
  }));
  for (auto* c : {bob.get(), carol.get()}) {
    ASSERT_TRUE(c->waitEvent(
        [&](const apipb::Event& e) { return e.has_group_updated() && e.group_updated().group().group_id() == group->id; },
        30s));
  }
  ASSERT_TRUE(carol->sendText(group->id, "from the future"));
  ASSERT_TRUE(alice->waitMessage("from the future", 30s));
  ASSERT_FALSE(markRead(*alice, group->id));
  EXPECT_EQ(unread(*alice, group->id), 0u);

  auto news = bob->sendText(group->id, "news");
  ASSERT_TRUE(news);
  ASSERT_TRUE(alice->waitMessage("news", 30s));
  EXPECT_EQ(unread(*alice, group->id), 1u);
  ASSERT_FALSE(markRead(*alice, group->id));
  EXPECT_TRUE(bob->waitEvent(readAtSender(news->id), 30s));
}

}  // namespace
}  // namespace quorl::engine
