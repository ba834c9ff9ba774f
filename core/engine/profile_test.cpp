// Presence after each connection, the own profile sent ahead of the first message to a contact, and received
// profiles with their limits.

#include <gtest/gtest.h>

#include "core/engine/engine_testing.h"

namespace quorl::engine {
namespace {

using test::bg;
using test::Dev;
using test::t0;

class ProfileTest : public ::testing::Test {
 protected:
  FakeHub hub;
  identity::Identity aliceAcct = newAccount("alice");
  identity::Identity bobAcct = newAccount("bob");

  static std::vector<OutboxItem> outbox(Dev& d) {
    std::vector<OutboxItem> out;
    d.inTx([&](store::Tx& t) -> Error {
      auto rows = t.listOutbox();
      if (!rows) return rows.error();
      for (const auto& r : *rows) {
        auto item = parseItem(r.payload);
        if (!item) return item.error();
        out.push_back(std::move(*item));
      }
      return Error();
    });
    return out;
  }

  static content::Content contentOf(const OutboxItem& item) {
    content::Content c;
    EXPECT_TRUE(c.ParseFromArray(item.content.data(), static_cast<int>(item.content.size())));
    return c;
  }
};

TEST_F(ProfileTest, PresenceFollowsTheStoredSettingOnEveryConnection) {
  struct Case {
    const char* stored;  // null: no settings row
    bool sent;
    bool visible;
  } cases[] = {
      {nullptr, true, true},
      {R"({"read_receipts":false})", true, true},
      {R"({"read_receipts":true,"presence_visible":false})", true, false},
      {"not json", false, false},
      {R"({"presence_visible":"no"})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "none");
    FakeHub h;
    Dev alice(h, newAccount("alice"), t0());
    if (c.stored) alice.inTx([&](store::Tx& t) { return t.putKV("settings", base::bytesOf(c.stored)); });
    alice.peer().onConnected(bg());
    auto sent = alice.net->sent(wire::Request::kSetPresence);
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(sent[0].set_presence().visible(), c.visible);
    }
  }
}

TEST_F(ProfileTest, OwnProfileGoesAheadOfTheFirstMessageToAContactOnly) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  alice.send("bob", "no profile yet");
  ASSERT_EQ(outbox(alice).size(), 1u);

  const std::string avatar = "jpeg bytes";
  alice.inTx([&](store::Tx& t) { return t.putProfile("alice", base::bytesOf(avatar), 42).error(); });
  alice.send("bob", "first since");
  alice.send("bob", "second since");
  auto items = outbox(alice);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].kind, OutboxKind::Fanout);
  EXPECT_EQ(items[1].recipients, std::vector<std::string>{"bob"});
  auto profile = contentOf(items[1]);
  ASSERT_TRUE(profile.has_profile());
  EXPECT_EQ(profile.profile().avatar(), avatar);
  EXPECT_EQ(profile.profile().version(), 42u);
  EXPECT_EQ(contentOf(items[2]).text().body(), "first since");
  EXPECT_EQ(contentOf(items[3]).text().body(), "second since");

  alice.peer().flush(bg());
  EXPECT_EQ(bob.deliver(), 4u);
  auto updated = bob.ofCase(apipb::Event::kProfileUpdated);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].profile_updated().username(), "alice");
  EXPECT_EQ(updated[0].profile_updated().avatar_version(), 42u);
  bool convShowsIt = false;
  for (const auto& e : bob.ofCase(apipb::Event::kConversationUpdated)) {
    convShowsIt |= e.conversation_updated().conversation().avatar_version() == 42u;
  }
  EXPECT_TRUE(convShowsIt);
}

TEST_F(ProfileTest, ReceivedProfilesOutsideTheLimitsAreIgnored) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  auto send = [&](size_t avatarBytes, uint64_t version) {
    content::Content c;
    c.mutable_profile()->set_avatar(std::string(avatarBytes, 'j'));
    c.mutable_profile()->set_version(version);
    ASSERT_FALSE(alice.peer().sendFanout(bg(), alice.peer().newMsgID(), {"bob"}, bytes(c.SerializeAsString())));
    bob.take();
    ASSERT_EQ(bob.deliver(), 1u);
  };
  send(65537, 50);  // avatar over 64 KiB
  EXPECT_TRUE(bob.ofCase(apipb::Event::kProfileUpdated).empty());
  send(10, 0);  // version 0
  EXPECT_TRUE(bob.ofCase(apipb::Event::kProfileUpdated).empty());
  send(65536, 43);
  ASSERT_EQ(bob.ofCase(apipb::Event::kProfileUpdated).size(), 1u);
  send(10, 43);  // not newer
  EXPECT_TRUE(bob.ofCase(apipb::Event::kProfileUpdated).empty());
  bob.inTx([](store::Tx& t) -> Error {
    auto p = t.profile("alice");
    if (!p) return p.error();
    EXPECT_EQ(p->version, 43u);
    EXPECT_EQ(p->avatar.size(), 65536u);
    return Error();
  });
  EXPECT_EQ(hub.acks("bob", bob.id).size(), 4u);
}

}  // namespace
}  // namespace quorl::engine
