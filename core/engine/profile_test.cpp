// Presence after each connection, the own profile sent ahead of the first message to a contact, and received
// profiles with their limits.

#include <gtest/gtest.h>

#include <limits>

#include "core/engine/engine_testing.h"

namespace quorl::engine {
namespace {

using test::bg;
using test::contentOf;
using test::Dev;
using test::t0;

// Checks the engine's profile, settings, presence and search code on devices that share a fake
// hub, where nothing moves by itself. A message or avatar change lands in the sender's outbox,
// flush passes it to the hub, and deliver hands it to the receiver, whose events and store are
// then read. Requests that ask the server directly are checked in the fake network's record.
// Clocks stand still unless a test advances them, which makes profile versions predictable.
class ProfileTest : public ::testing::Test {
 protected:
  FakeHub hub;
  identity::Identity aliceAcct = newAccount("alice");
  identity::Identity bobAcct = newAccount("bob");
};

TEST_F(ProfileTest, PresenceFollowsTheStoredSettingOnEveryConnection) {
  // A missing row or key leaves the default, which is visible. A record that cannot be decoded
  // makes loadSettings fail, and sendPresence then sends nothing, so no default is announced in
  // place of a choice that could not be read.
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
    // Each case has its own hub and device, so the requests counted below come from this one
    // connection.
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
  // With no own profile stored, ensureProfile returns success without queueing anything, so the
  // outbox holds the text alone.
  alice.send("bob", "no profile yet");
  ASSERT_EQ(alice.outbox().size(), 1u);

  const std::string avatar = "jpeg bytes";
  // Writing to the store directly skips the fan-out SetAvatar would do, so only the sending of a
  // message can queue this profile.
  alice.inTx([&](store::Tx& t) { return t.putProfile("alice", base::bytesOf(avatar), 42).error(); });
  alice.send("bob", "first since");
  alice.send("bob", "second since");
  auto items = alice.outbox();
  // The four are the early text, the profile and the two later texts. Queueing the profile records
  // version 42 as sent to bob, and since 42 is not below 42 the second text adds no other copy.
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
  // Conversation events may also show the state before the profile arrived, so one event with
  // version 42 is enough.
  bool convShowsIt = false;
  for (const auto& e : bob.ofCase(apipb::Event::kConversationUpdated)) {
    convShowsIt |= e.conversation_updated().conversation().avatar_version() == 42u;
  }
  EXPECT_TRUE(convShowsIt);
}

TEST_F(ProfileTest, ReceivedProfilesOutsideTheLimitsAreIgnored) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  // The content goes out through sendFanout, which bypasses the checks in SetAvatar and lets the
  // test send sizes and versions that it would never produce.
  auto send = [&](size_t avatarBytes, uint64_t version) {
    content::Content c;
    c.mutable_profile()->set_avatar(std::string(avatarBytes, 'j'));
    c.mutable_profile()->set_version(version);
    ASSERT_FALSE(alice.peer().sendFanout(bg(), alice.peer().newMsgID(), {"bob"}, bytes(c.SerializeAsString())));
    // Earlier events are cleared first, so each check after a send sees only what that delivery
    // caused.
    bob.take();
    ASSERT_EQ(bob.deliver(), 1u);
  };
  send(65537, 50);  // avatar over 64 KiB
  EXPECT_TRUE(bob.ofCase(apipb::Event::kProfileUpdated).empty());
  send(10, 0);  // version 0
  EXPECT_TRUE(bob.ofCase(apipb::Event::kProfileUpdated).empty());
  // Exactly 65536 bytes is still within the limit, and 43 becomes the version later profiles have
  // to exceed.
  send(65536, 43);
  ASSERT_EQ(bob.ofCase(apipb::Event::kProfileUpdated).size(), 1u);
  send(10, 43);  // not newer
  EXPECT_TRUE(bob.ofCase(apipb::Event::kProfileUpdated).empty());
  bob.inTx([](store::Tx& t) -> Error {
    auto p = t.profile("alice");
    if (!p) return p.error();
    // The repeat with 10 bytes under version 43 must not have replaced the stored avatar.
    EXPECT_EQ(p->version, 43u);
    EXPECT_EQ(p->avatar.size(), 65536u);
    return Error();
  });
  // All four envelopes are acknowledged, the ignored ones too: applyProfile returns success for
  // them, so they are not kept for another try.
  EXPECT_EQ(hub.acks("bob", bob.id).size(), 4u);
}

TEST_F(ProfileTest, SetAvatarChecksTheSizeAndAlwaysRaisesTheVersion) {
  Dev alice(hub, aliceAcct, t0());
  // An empty avatar is valid and means removal; only sizes above 65536 are refused.
  struct Case {
    size_t bytes;
    bool accepted;
  } cases[] = {{65536, true}, {65537, false}, {0, true}, {10, true}};
  uint64_t last = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    alice.take();
    // The clock stands still: every change lands within the same millisecond.
    Error err = alice.eng->SetAvatar(bg(), bytes(std::string(c.bytes, 'j')));
    if (!c.accepted) {
      EXPECT_TRUE(err.is(base::ErrInvalidArgument));
      EXPECT_EQ(err.text(), "invalid argument: avatar must be <= 64 KiB");
      // The size is checked before the transaction begins, so a refused avatar leaves no event.
      EXPECT_TRUE(alice.events.empty());
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    auto updated = alice.ofCase(apipb::Event::kProfileUpdated);
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0].profile_updated().username(), "alice");
    const uint64_t version = updated[0].profile_updated().avatar_version();
    // The clock gives 1,700,000,000,000 each time. The first accepted change takes that value, and
    // the next two get one more than the stored version, ending in 001 and 002. The refused case
    // uses up no version.
    EXPECT_GT(version, last);
    EXPECT_GE(version, static_cast<uint64_t>(1'700'000'000'000));
    last = version;
    alice.inTx([&](store::Tx& t) -> Error {
      auto own = t.profile("alice");
      if (!own) return own.error();
      EXPECT_EQ(own->version, version);
      EXPECT_EQ(own->avatar.size(), c.bytes);
      return Error();
    });
  }
  // Later in time the clock's millisecond wins again.
  alice.clock->advance(std::chrono::hours(1));
  ASSERT_FALSE(alice.eng->SetAvatar(bg(), bytes(std::string("x"))));
  // An hour adds 3,600,000 ms, which is far above the stored version plus one, so the larger of
  // the two is the clock's value.
  EXPECT_EQ(alice.ofCase(apipb::Event::kProfileUpdated).back().profile_updated().avatar_version(),
            static_cast<uint64_t>(1'700'003'600'000));
}

// Every contact gets an outbox item of its own, so no single request carries every device's copy of the
// avatar; with no contacts one item still takes it to the own devices.
TEST_F(ProfileTest, SetAvatarQueuesOneItemPerContact) {
  Dev alice(hub, aliceAcct, t0());
  ASSERT_FALSE(alice.eng->SetAvatar(bg(), bytes(std::string("first"))));
  auto items = alice.outbox();
  ASSERT_EQ(items.size(), 1u);
  // Empty recipients are intended here: the fan-out still goes to the own other devices.
  EXPECT_TRUE(items[0].recipients.empty());
  EXPECT_EQ(contentOf(items[0]).profile().avatar(), "first");

  alice.inTx([&](store::Tx& t) -> Error {
    // The names are inserted out of order, and bob appears again in the group below, so the
    // expected list shows both the sorting and the removal of duplicates.
    for (const auto& id : {"carol", "bob"}) {
      store::Conversation c;
      c.id = id;
      c.kind = store::ConvKind::Direct;
      c.title = id;
      if (Error e = t.upsertConversation(c)) return e;
    }
    // Members of an active group count as contacts even without a direct conversation, as dave
    // does; alice is a member too but is taken out as the own user.
    store::Group active{"g-00000000000000000000000000000001", "team", "dave", {{"alice", "dave", "bob"}}, 1, true};
    // This group is no longer active, so erin must get nothing.
    store::Group left{"g-00000000000000000000000000000002", "old", "erin", {{"erin"}}, 1, false};
    if (Error e = t.putGroup(active)) return e;
    return t.putGroup(left);
  });
  // Empties the outbox of the first avatar's item, so that what is listed later belongs to the
  // second change only.
  alice.inTx([](store::Tx& t) -> Error {
    auto rows = t.listOutbox();
    if (!rows) return rows.error();
    for (const auto& r : *rows) {
      if (Error e = t.deleteOutbox(r.id)) return e;
    }
    return Error();
  });
  ASSERT_FALSE(alice.eng->SetAvatar(bg(), bytes(std::string("second"))));
  const uint64_t version = alice.ofCase(apipb::Event::kProfileUpdated).back().profile_updated().avatar_version();
  items = alice.outbox();
  std::vector<std::vector<std::string>> recipients;
  for (const auto& it : items) {
    EXPECT_EQ(it.kind, OutboxKind::Fanout);
    EXPECT_EQ(contentOf(it).profile().avatar(), "second");
    EXPECT_EQ(contentOf(it).profile().version(), version);
    recipients.push_back(it.recipients);
  }
  // One name in each inner list: a single item with three recipients would fail here.
  EXPECT_EQ(recipients, (std::vector<std::vector<std::string>>{{"bob"}, {"carol"}, {"dave"}}));
  // The sent version is recorded in the same transaction that queues the items, so it is there
  // although nothing has been flushed.
  alice.inTx([&](store::Tx& t) -> Error {
    for (const auto& u : {"bob", "carol", "dave"}) {
      auto sent = t.profileSent(u);
      if (!sent) return sent.error();
      EXPECT_EQ(*sent, version) << u;
    }
    auto erin = t.profileSent("erin");
    if (!erin) return erin.error();
    // For a user who was never sent a profile the store gives 0, not an error. Own versions are
    // above 0, so such a contact counts as behind.
    EXPECT_EQ(*erin, 0u);
    return Error();
  });
  // Queued already: the next message to bob does not queue it again.
  alice.send("bob", "hello");
  // Three profile items and the new text.
  EXPECT_EQ(alice.outbox().size(), 4u);
}

TEST_F(ProfileTest, OwnProfileFromAnotherOwnDeviceReplacesTheStoredOne) {
  Dev alice(hub, aliceAcct, t0());
  Dev alice2(hub, sameAccount(aliceAcct), t0());
  // The second device runs five seconds ahead, so its version is higher than the first device's
  // clock can give.
  alice2.clock->advance(std::chrono::seconds(5));
  ASSERT_FALSE(alice2.eng->SetAvatar(bg(), bytes(std::string("from the laptop"))));
  alice2.peer().flush(bg());
  // Alice has no contacts, so this is the single item without recipients, arriving at her other
  // device.
  ASSERT_EQ(alice.deliver(), 1u);
  auto updated = alice.ofCase(apipb::Event::kProfileUpdated);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].profile_updated().username(), "alice");
  alice.inTx([&](store::Tx& t) -> Error {
    auto own = t.profile("alice");
    if (!own) return own.error();
    EXPECT_EQ(str(own->avatar), "from the laptop");
    return Error();
  });
  // This device's next change still goes above the version it received.
  ASSERT_FALSE(alice.eng->SetAvatar(bg(), bytes(std::string("back here"))));
  // This device's clock still reads 1,700,000,000,000, below the received 1,700,000,005,000, so
  // the new version is the received one plus one. Going by the clock alone, the change would be
  // older than the stored profile and be lost.
  EXPECT_GT(alice.ofCase(apipb::Event::kProfileUpdated).back().profile_updated().avatar_version(),
            updated[0].profile_updated().avatar_version());
}

TEST_F(ProfileTest, ReceivedVersionBeyondTheStoredRangeIsIgnoredNotRetried) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  content::Content c;
  c.mutable_profile()->set_avatar("j");
  // The largest unsigned value is beyond the signed 64-bit range, which is the highest version
  // applyProfile passes to the store.
  c.mutable_profile()->set_version(std::numeric_limits<uint64_t>::max());
  ASSERT_FALSE(alice.peer().sendFanout(bg(), alice.peer().newMsgID(), {"bob"}, bytes(c.SerializeAsString())));
  ASSERT_EQ(bob.deliver(), 1u);
  EXPECT_TRUE(bob.ofCase(apipb::Event::kProfileUpdated).empty());
  // Ignoring the profile counts as success, so the envelope is acknowledged and not put aside for
  // a retry.
  EXPECT_TRUE(bob.peer().deferred().empty());
  EXPECT_EQ(hub.acks("bob", bob.id).size(), 1u);
}

TEST_F(ProfileTest, SettingsDefaultsStorageAndUndecodableRecords) {
  // The expected values hold for failed cases as well. loadSettings starts from the defaults and
  // fills the fields in order, and GetSettings returns what was read along with the error. With a
  // bad second key, read receipts are already false while presence keeps its default of true.
  struct Case {
    const char* name;
    const char* stored;  // null: no settings row
    bool failed;
    bool readReceipts, presenceVisible;
  } cases[] = {
      {"absent", nullptr, false, true, true},
      {"one key", R"({"presence_visible":false})", false, true, false},
      {"both", R"({"read_receipts":false,"presence_visible":true})", false, false, true},
      {"not json", "{oops", true, true, true},
      {"not an object", "[false]", true, true, true},
      {"bad second key", R"({"read_receipts":false,"presence_visible":"no"})", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHub h;
    Dev alice(h, newAccount("alice"), t0());
    if (c.stored) alice.inTx([&](store::Tx& t) { return t.putKV("settings", base::bytesOf(c.stored)); });
    apipb::Settings s;
    Error err = alice.eng->GetSettings(bg(), s);
    EXPECT_EQ(static_cast<bool>(err), c.failed) << err.text();
    if (c.failed) {
      // Broken JSON, a value that is not an object and a field of the wrong type all have to be
      // recognisable as the same kind of error.
      EXPECT_TRUE(err.is(base::ErrBadJson));
    }
    EXPECT_EQ(s.read_receipts(), c.readReceipts);
    EXPECT_EQ(s.presence_visible(), c.presenceVisible);
  }
}

TEST_F(ProfileTest, SetSettingsStoresBothKeysAndAnnouncesPresence) {
  Dev alice(hub, aliceAcct, t0());
  // Reads the row itself and not through GetSettings, so a key that is missing from the record is
  // not hidden by its default.
  auto storedJson = [&] {
    std::string out;
    alice.inTx([&](store::Tx& t) -> Error {
      auto raw = t.getKV("settings");
      if (!raw) return raw.error();
      out = std::string(raw->view());
      return Error();
    });
    auto j = base::parseJson(out);
    return j ? *j : base::Json();
  };

  apipb::Settings want;
  want.set_read_receipts(false);
  want.set_presence_visible(true);
  auto stored = alice.eng->SetSettings(bg(), &want);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_FALSE(stored->read_receipts());
  EXPECT_TRUE(stored->presence_visible());
  // Parsed values are compared, so key order and spacing in the stored text do not matter.
  EXPECT_EQ(storedJson(), base::Json::parse(R"({"read_receipts":false,"presence_visible":true})"));
  apipb::Settings got;
  ASSERT_FALSE(alice.eng->GetSettings(bg(), got));
  EXPECT_FALSE(got.read_receipts());
  EXPECT_TRUE(got.presence_visible());
  auto sent = alice.net->sent(wire::Request::kSetPresence);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].set_presence().visible());

  // A command without a record turns both off.
  stored = alice.eng->SetSettings(bg(), nullptr);
  ASSERT_TRUE(stored);
  // A null record differs from a missing row: the first stores false for both settings, the second
  // reads as true for both.
  EXPECT_FALSE(stored->read_receipts());
  EXPECT_FALSE(stored->presence_visible());
  EXPECT_EQ(storedJson(), base::Json::parse(R"({"read_receipts":false,"presence_visible":false})"));
  sent = alice.net->sent(wire::Request::kSetPresence);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].set_presence().visible());

  // Offline it is stored all the same; the next connection announces it.
  alice.net->connected = false;
  want.set_presence_visible(true);
  ASSERT_TRUE(alice.eng->SetSettings(bg(), &want));
  // Still two requests: sendPresence returns early without a connection, and SetSettings succeeds
  // because the record was stored before that.
  EXPECT_EQ(alice.net->sent(wire::Request::kSetPresence).size(), 2u);
  // Writing the record again repairs one that did not decode.
  alice.inTx([](store::Tx& t) { return t.putKV("settings", base::bytesOf("garbage")); });
  // SetSettings writes the whole record without reading the old one, so unreadable text there
  // cannot make it fail.
  ASSERT_TRUE(alice.eng->SetSettings(bg(), &want));
  ASSERT_FALSE(alice.eng->GetSettings(bg(), got));
  EXPECT_TRUE(got.presence_visible());
}

TEST_F(ProfileTest, GetPresenceTakesOneToAHundredNames) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  auto names = [](size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back(i == 0 ? "bob" : base::sprintf("user%d", i));
    return v;
  };
  // These are the nearest counts outside the allowed range on either side.
  for (size_t n : {0, 101}) {
    SCOPED_TRACE(n);
    auto r = alice.eng->GetPresence(bg(), names(n));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrInvalidArgument));
    EXPECT_EQ(r.error().text(), "invalid argument: 1..100 usernames");
  }
  // Both calls were refused before a request was built, so the server was not asked.
  EXPECT_TRUE(alice.net->sent(wire::Request::kGetPresence).empty());

  auto r = alice.eng->GetPresence(bg(), names(100));
  ASSERT_TRUE(r) << r.error().text();
  auto sent = alice.net->sent(wire::Request::kGetPresence);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].get_presence().usernames_size(), 100);
  ASSERT_EQ(r->items_size(), 1);  // only bob exists
  EXPECT_EQ(r->items(0).username(), "bob");
  EXPECT_EQ(r->items(0).state(), apipb::PRESENCE_ONLINE);

  // Names go out as given: no folding, no de-duplication.
  ASSERT_TRUE(alice.eng->GetPresence(bg(), {"Bob", "bob", "bob"}));
  sent = alice.net->sent(wire::Request::kGetPresence);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      std::vector<std::string>(sent[1].get_presence().usernames().begin(), sent[1].get_presence().usernames().end()),
      (std::vector<std::string>{"Bob", "bob", "bob"}));

  alice.net->fail(wire::Request::kGetPresence, wire::ERR_RATE_LIMITED);
  // A refusal by the server comes back as an error and not as an empty list.
  EXPECT_TRUE(alice.eng->GetPresence(bg(), {"bob"}).error().is(transport::ErrServer));
}

TEST_F(ProfileTest, SearchUsersFoldsTheQueryAndClampsTheLimit) {
  Dev alice(hub, aliceAcct, t0());
  // Characters and length are checked after folding, so outer spaces and capitals are fine while a
  // hyphen or an inner space is not. 32 characters pass and 33 do not. A limit of 0 or above 10 is
  // sent as 10.
  struct Case {
    std::string query;
    uint32_t limit;
    const char* sent;  // null: nothing asked
    uint32_t sentLimit;
  } cases[] = {
      {" \tAlice_1 \n", 3, "alice_1", 3},
      {"\xEF\xBC\xA2\xEF\xBC\xAF", 0, "bo", 10},  // full-width "BO", folded by NFKC
      {"b", 50, "b", 10},
      {"b", 10, "b", 10},
      {"a-b", 3, nullptr, 0},
      {std::string(33, 'a'), 3, nullptr, 0},
      {std::string(32, 'a'), 1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 1},
      {"   ", 3, nullptr, 0},
      {"bob smith", 3, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The fake network keeps the requests of all cases, so each case compares with the count
    // before its own call.
    const size_t before = alice.net->sent(wire::Request::kSearchUsers).size();
    auto r = alice.eng->SearchUsers(bg(), c.query, c.limit);
    ASSERT_TRUE(r) << r.error().text();
    auto sent = alice.net->sent(wire::Request::kSearchUsers);
    if (!c.sent) {
      // An unusable query is a successful search with no results, and no request goes out for it.
      EXPECT_TRUE(r->empty());
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().search_users().query(), c.sent);
    EXPECT_EQ(sent.back().search_users().limit(), c.sentLimit);
  }
}

TEST_F(ProfileTest, SearchUsersAnswersInTheServersOrderWithoutTheSearcher) {
  Dev alice(hub, aliceAcct, t0());
  Dev bob(hub, bobAcct, t0());
  Dev bobby(hub, newAccount("bobby"), t0());
  Dev al(hub, newAccount("al_x"), t0());
  auto r = alice.eng->SearchUsers(bg(), "BO", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"bob", "bobby"}));
  r = alice.eng->SearchUsers(bg(), "al", 0);
  ASSERT_TRUE(r);
  // The prefix also matches alice, who is left out as the searcher.
  EXPECT_EQ(*r, (std::vector<std::string>{"al_x"}));
  alice.net->fail(wire::Request::kSearchUsers, wire::ERR_OK);  // connection lost
  // A lost connection must show as an error; an empty list would look like a search without
  // matches.
  EXPECT_FALSE(alice.eng->SearchUsers(bg(), "bo", 0));
}

}  // namespace
}  // namespace quorl::engine
