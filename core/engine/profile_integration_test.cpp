// Profiles, presence and user search between whole clients over the stand-in server.

#include <gtest/gtest.h>

#include "core/engine/engine_harness.h"
#include "core/engine/engine_testing.h"
#include "core/transport/conn.h"

namespace quorl::engine {
namespace {

using namespace std::chrono_literals;

// Avatar changes, presence and search are driven on one running client, and the result is read
// from another client or from the server. The helpers run engine calls inside the client's run and
// hand back a Result, so a failed step shows its error text. Engines work in the background, so
// tests wait for an event or a server state before they read the store of another client. Where
// the order of requests matters, earlier traffic has to finish first.
class ProfileIntegrationTest : public harness::StandInTest {
 protected:
  identity::Identity aliceAcct = newAccount("alice");
  identity::Identity bobAcct = newAccount("bob");

  // Compares the exact version as well as the user, so an event left from an earlier avatar change
  // cannot satisfy a wait for a later one.
  static bool profileEvent(const apipb::Event& e, const std::string& user, uint64_t version) {
    return e.has_profile_updated() && e.profile_updated().username() == user &&
           e.profile_updated().avatar_version() == version;
  }

  // A user without a stored profile comes back as the store's error, which the tests use to show
  // that nothing arrived. The optional is filled only when the transaction succeeds, so it may be
  // read only after the error check.
  static Result<store::Profile> storedProfile(harness::Client& c, const std::string& user) {
    std::optional<store::Profile> out;
    Error err = c.run([&](const Context& ctx) {
      return c.engine().store().tx(ctx, [&](store::Tx& t) -> Error {
        auto p = t.profile(user);
        if (!p) return p.error();
        out = std::move(*p);
        return Error();
      });
    });
    if (err) return err;
    return *out;
  }

  // SetAvatar returns no version, so it is taken from the profile event for the client's own name.
  // That event must have come by the time run returns; otherwise the helper fails.
  static Result<uint64_t> setAvatar(harness::Client& c, const std::string& avatar) {
    std::optional<uint64_t> version;
    c.setOnEvent([&](const apipb::Event& e) {
      if (e.has_profile_updated() && e.profile_updated().username() == c.username()) {
        version = e.profile_updated().avatar_version();
      }
    });
    Error err = c.run([&](const Context& ctx) { return c.engine().SetAvatar(ctx, bytes(avatar)); });
    // The handler writes to a local variable of this function, so it is removed before any of the
    // returns below.
    c.setOnEvent(nullptr);
    if (err) return err;
    if (!version) return Error::msg("no profile event");
    return *version;
  }

  // Exactly one item must come back for the one name asked, so an empty answer is an error here
  // and is not mistaken for an unknown state.
  static Result<apipb::PresenceState> presenceOf(harness::Client& c, const std::string& user) {
    std::optional<apipb::PresenceList> list;
    Error err = c.run([&](const Context& ctx) -> Error {
      auto r = c.engine().GetPresence(ctx, {user});
      if (!r) return r.error();
      list = std::move(*r);
      return Error();
    });
    if (err) return err;
    if (list->items_size() != 1) return Error::msg("no presence item");
    return list->items(0).state();
  }

  // SetSettings overwrites both settings, so read receipts are set explicitly; left out, they
  // would be switched off along with the change under test.
  static Error setPresenceVisible(harness::Client& c, bool visible) {
    apipb::Settings s;
    s.set_read_receipts(true);
    s.set_presence_visible(visible);
    return c.run([&](const Context& ctx) { return c.engine().SetSettings(ctx, &s).error(); });
  }
};

TEST_F(ProfileIntegrationTest, AvatarReachesTheContactAndTheOwnSecondDevice) {
  auto alice = registered("alice", aliceAcct);
  auto alice2 = client("alice2");
  ASSERT_FALSE(alice2->setUp(sameAccount(aliceAcct), false));
  auto bob = registered("bob", bobAcct);
  ASSERT_NO_FATAL_FAILURE(connectAll({alice.get(), alice2.get(), bob.get()}));
  // Alice's conversation makes bob one of the contacts that SetAvatar sends to. Bob's own gives
  // applyProfile a conversation to report with the new avatar version.
  ASSERT_FALSE(alice->startDirect("bob"));
  ASSERT_FALSE(bob->startDirect("alice"));
  // 65536 bytes is the largest avatar SetAvatar accepts, since it refuses only sizes above the
  // limit.
  const std::string avatar(65536, 'p');
  auto version = setAvatar(*alice, avatar);
  ASSERT_TRUE(version) << version.error().text();
  // Bob receives the profile as a contact, alice2 because a fan-out also reaches the sender's
  // other devices.
  for (auto* c : {bob.get(), alice2.get()}) {
    SCOPED_TRACE(c->username() + "/" + c->deviceId());
    EXPECT_TRUE(c->waitEvent([&](const apipb::Event& e) { return profileEvent(e, "alice", *version); }));
    auto p = storedProfile(*c, "alice");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->version, *version);
    EXPECT_EQ(str(p->avatar), avatar);
  }
  // Bob's conversation with alice shows the new version.
  EXPECT_TRUE(bob->waitEvent([&](const apipb::Event& e) {
    return e.has_conversation_updated() && e.conversation_updated().conversation().conv_id() == "alice" &&
           e.conversation_updated().conversation().avatar_version() == *version;
  }));

  // Removing it travels the same way, under a higher version.
  auto removed = setAvatar(*alice, "");
  ASSERT_TRUE(removed);
  EXPECT_GT(*removed, *version);
  EXPECT_TRUE(bob->waitEvent([&](const apipb::Event& e) { return profileEvent(e, "alice", *removed); }));
  auto p = storedProfile(*bob, "alice");
  // Removal is stored as a profile with empty bytes and a higher version, so the lookup must still
  // succeed.
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->avatar.empty());
}

// The server refuses the avatar for good and the item is dropped: the next message to the contact queues the
// avatar again, ahead of itself, so the contact does not keep the old picture for ever.
TEST_F(ProfileIntegrationTest, ADroppedAvatarGoesOutAgainWithTheNextMessage) {
  auto alice = registered("alice", aliceAcct);
  auto bob = registered("bob", bobAcct);
  ASSERT_NO_FATAL_FAILURE(connectAll({alice.get(), bob.get()}));
  ASSERT_FALSE(alice->startDirect("bob"));
  ASSERT_TRUE(alice->sendText("bob", "hello"));
  // Once this text has arrived, the next send request is the one for the avatar, which is where
  // the failure set below has to land.
  ASSERT_TRUE(bob->waitMessage("hello"));

  srv_->failNext(wire::Request::kSend, wire::ERR_BAD_REQUEST);
  auto version = setAvatar(*alice, "picture");
  ASSERT_TRUE(version) << version.error().text();
  // Sending again makes sense only after the drop: it sets bob's sent version back to 0, and
  // ensureProfile then finds him behind and queues the profile.
  ASSERT_TRUE(alice->waitEvent([](const apipb::Event& e) {
    return e.has_error() && e.error().message().find("could not be sent and was dropped") != std::string::npos;
  }));
  EXPECT_FALSE(storedProfile(*bob, "alice"));

  ASSERT_TRUE(alice->sendText("bob", "new picture"));
  ASSERT_TRUE(bob->waitMessage("new picture"));
  // The same version is expected, because ensureProfile sends the stored profile as it is and does
  // not make a new version.
  EXPECT_TRUE(bob->waitEvent([&](const apipb::Event& e) { return profileEvent(e, "alice", *version); }));
  auto p = storedProfile(*bob, "alice");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(str(p->avatar), "picture");
}

TEST_F(ProfileIntegrationTest, PresenceFollowsTheOnlineStatusSwitch) {
  auto alice = registered("alice", aliceAcct);
  auto bob = registered("bob", bobAcct);
  ASSERT_NO_FATAL_FAILURE(connectAll({alice.get(), bob.get()}));
  // Bob announces his status once connected, on his engine's thread: wait until the server has taken it.
  ASSERT_TRUE(srv_->awaitState(
      [&] {
        auto acc = srv_->account("bob");
        return acc && acc->presenceVisible;
      },
      std::chrono::seconds(10)));
  auto state = presenceOf(*alice, "bob");
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(*state, apipb::PRESENCE_ONLINE);

  // No wait is needed after this call: SetSettings sends the presence request itself and has its
  // answer before it returns.
  ASSERT_FALSE(setPresenceVisible(*bob, false));
  state = presenceOf(*alice, "bob");
  ASSERT_TRUE(state);
  // Bob is still connected; a hidden status is reported as unknown, not as offline.
  EXPECT_EQ(*state, apipb::PRESENCE_UNKNOWN);

  // The setting outlives a restart: it is announced on the next connection.
  bob->stop();
  ASSERT_FALSE(bob->start());
  ASSERT_TRUE(bob->waitConnected());
  ASSERT_FALSE(setPresenceVisible(*bob, true));
  state = presenceOf(*alice, "bob");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, apipb::PRESENCE_ONLINE);
}

TEST_F(ProfileIntegrationTest, SearchFindsByPrefixAndLeavesOutTheSearcher) {
  auto alice = registered("alice", aliceAcct);
  // The returned clients are dropped at once. Search goes by the accounts on the server, so they
  // need not be connected.
  registered("albert", newAccount("albert"));
  registered("bob", bobAcct);
  ASSERT_FALSE(alice->start());
  ASSERT_TRUE(alice->waitConnected());
  auto search = [&](const std::string& q) {
    std::vector<std::string> out;
    Error err = alice->run([&](const Context& ctx) -> Error {
      auto r = alice->engine().SearchUsers(ctx, q, 0);
      if (!r) return r.error();
      out = std::move(*r);
      return Error();
    });
    EXPECT_FALSE(err) << err.text();
    return out;
  };
  // The query is folded to "al", which matches both alice and albert; alice is missing because she
  // is the one asking.
  EXPECT_EQ(search(" AL "), std::vector<std::string>{"albert"});
  EXPECT_EQ(search("b"), std::vector<std::string>{"bob"});
  EXPECT_TRUE(search("zed").empty());
  // The hyphen is not a search character, so the engine returns an empty list without asking the
  // server, unlike "zed", which is asked and finds nobody.
  EXPECT_TRUE(search("al-").empty());
}

// A server that answers with more names than were asked for: the list stops at the limit.
TEST_F(ProfileIntegrationTest, SearchKeepsToTheLimitWhateverTheServerSends) {
  auto alice = registered("alice", aliceAcct);
  ASSERT_FALSE(alice->start());
  ASSERT_TRUE(alice->waitConnected());
  wire::Response tooMany;
  for (int i = 0; i < 25; ++i) tooMany.mutable_user_list()->add_usernames("user" + std::to_string(100 + i));
  // Limits 0 and 11 are outside 1 to 10 and become 10, so 10 of the 25 names are kept; a limit of
  // 3 keeps 3.
  struct Case {
    uint32_t limit, want;
  } cases[] = {{3, 3}, {10, 10}, {0, 10}, {11, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    srv_->answerNext(wire::Request::kSearchUsers, tooMany);
    std::vector<std::string> got;
    Error err = alice->run([&](const Context& ctx) -> Error {
      auto r = alice->engine().SearchUsers(ctx, "user", c.limit);
      if (!r) return r.error();
      got = std::move(*r);
      return Error();
    });
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(got.size(), c.want);
    // The list is cut at its end, so the server's first name stays first.
    EXPECT_EQ(got.front(), "user100");
  }
}

// One profile to more contacts than one request could carry: every contact still gets it and the outbox
// moves on to the message behind it.
TEST_F(ProfileIntegrationTest, ProfileToManyContactsPassesTheFrameLimit) {
  constexpr int kContacts = 70;
  // 70 copies of 65536 bytes are 4,587,520 bytes before any overhead. If a constant changes so
  // that they fit in one message, the test no longer proves anything and must not compile.
  static_assert(kContacts * 65536 > transport::kMaxMessageBytes);
  auto alice = registered("alice", aliceAcct);
  std::vector<std::string> names;
  for (int i = 0; i < kContacts; ++i) {
    names.push_back("contact" + std::to_string(100 + i));
    registered(names.back(), newAccount(names.back()));
  }
  ASSERT_FALSE(alice->start());
  ASSERT_TRUE(alice->waitConnected());
  // The conversations are written straight into the store. The id and the Direct kind are what
  // contacts() needs to count them as recipients.
  ASSERT_FALSE(alice->run([&](const Context& ctx) {
    return alice->engine().store().tx(ctx, [&](store::Tx& t) -> Error {
      for (const auto& n : names) {
        store::Conversation c;
        c.id = n;
        c.kind = store::ConvKind::Direct;
        c.title = n;
        if (Error e = t.upsertConversation(c)) return e;
      }
      return Error();
    });
  }));
  ASSERT_TRUE(setAvatar(*alice, std::string(65536, 'q')));
  // SetAvatar has already marked the profile as sent to this contact, so only the text is queued,
  // behind the 70 profile items. Its sent status shows that the outbox got past them all.
  auto marker = alice->sendText(names.back(), "after the profile");
  ASSERT_TRUE(marker) << marker.error().text();
  EXPECT_TRUE(alice->waitEvent(
      [&](const apipb::Event& e) {
        return e.has_message_updated() && e.message_updated().message().msg_id() == marker->id &&
               e.message_updated().message().status() == apipb::STATUS_SENT;
      },
      60s));
  for (const auto& n : names) {
    auto acct = srv_->account(n);
    ASSERT_TRUE(acct);
    // The contacts never connect, so their queues keep what was sent: one profile each, plus the
    // marker text for the last one.
    EXPECT_EQ(srv_->queue(n, acct->deviceOrder.front()).size(), n == names.back() ? 2u : 1u) << n;
  }
  // With no waiting time this looks only at events already received; a dropped item would have
  // left an error among them.
  EXPECT_FALSE(alice->waitEvent([](const apipb::Event& e) { return e.has_error(); }, 0ms));
}

}  // namespace
}  // namespace quorl::engine
