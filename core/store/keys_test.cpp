// Key-value, prekey, identity, device, session, sender-key, group and revocation tables.

#include <gtest/gtest.h>

#include "core/store/sql.h"
#include "core/store/store.h"
#include "core/store/testing.h"
#include "core/store/testutil.h"

namespace quorl::store {
namespace {

using base::bytesOf;
using test::queryInt;
using KeyTables = test::StoreFixture;
using namespace std::chrono_literals;

SPK makeSPK(uint32_t id, int64_t created) {
  SPK k;
  k.id = id;
  k.priv = SecretBytes(Bytes(32, static_cast<uint8_t>(id)));
  k.pub = Bytes(32, 0xAA);
  k.sig = Bytes(64, 0xBB);
  k.createdAt = created;
  return k;
}

OPK makeOPK(uint32_t id) {
  OPK k;
  k.id = id;
  k.priv = SecretBytes(Bytes(32, 1));
  k.pub = Bytes(32, 2);
  return k;
}

// The furthest step a key's note records, none without a note.
std::optional<uint32_t> furthest(Tx& tx, const SenderKeyRef& key) {
  auto note = tx.keyExpiry(key);
  EXPECT_TRUE(note) << note.error().text();
  if (!note || !*note) return std::nullopt;
  return (*note)->iteration;
}

wire::v1::DeviceRecord device(const std::string& id) {
  wire::v1::DeviceRecord r;
  r.set_device_id(id);
  r.set_device_key_pub(std::string(32, 'k'));
  return r;
}

TEST_F(KeyTables, KeyValueKeepsEmptyValuesApartFromMissingOnes) {
  inTx([](Tx& tx) {
    EXPECT_TRUE(tx.getKV("opk_next").error().is(ErrNotFound));
    EXPECT_FALSE(tx.putKV("opk_next", bytesOf("101")));
    EXPECT_FALSE(tx.putKV("opk_next", bytesOf("102")));
    EXPECT_EQ(tx.getKV("opk_next")->view(), "102");
    EXPECT_FALSE(tx.putKV("pending_group:g-1", {}));
    auto blank = tx.getKV("pending_group:g-1");
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->empty());
  });
}

TEST_F(KeyTables, KeyValueKeysByPrefixAndDeletion) {
  inTx([](Tx& tx) {
    for (const char* k : {"dl:b", "dl:a", "dl", "dl;", "dk:z", "dl:\xff"}) EXPECT_FALSE(tx.putKV(k, bytesOf("1")));
    EXPECT_EQ(*tx.kvKeys("dl:"), (std::vector<std::string>{"dl:a", "dl:b", "dl:\xff"}));
    EXPECT_EQ(*tx.kvKeys("dl:\xff"), (std::vector<std::string>{"dl:\xff"}));
    EXPECT_FALSE(tx.deleteKV("dl:a"));
    EXPECT_FALSE(tx.deleteKV("dl:a"));  // already gone: no error
    EXPECT_TRUE(tx.getKV("dl:a").error().is(ErrNotFound));
    EXPECT_EQ(*tx.kvKeys("dl:"), (std::vector<std::string>{"dl:b", "dl:\xff"}));
    EXPECT_TRUE(tx.kvKeys("").error().is(base::ErrInvalidArgument));
  });
}

TEST_F(KeyTables, SignedPrekeysRetireAndAge) {
  inTx([](Tx& tx) {
    ASSERT_FALSE(tx.putSPK(makeSPK(1, 100)));
    ASSERT_FALSE(tx.putSPK(makeSPK(2, 200)));
    EXPECT_EQ(tx.currentSPK()->id, 2u);
    ASSERT_FALSE(tx.retireSPK(2, 300));
    EXPECT_EQ(tx.currentSPK()->id, 1u);
    ASSERT_FALSE(tx.retireSPK(1, 400));
    ASSERT_FALSE(tx.retireSPK(99, 400));  // unknown id: no error
    EXPECT_TRUE(tx.currentSPK().error().is(ErrNotFound));
    EXPECT_EQ(tx.currentSPK().error().text(), "store: not found");
    auto k = tx.getSPK(1);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->retiredAt, 400);
    EXPECT_EQ(k->priv.size(), 32u);
    EXPECT_EQ(k->sig.size(), 64u);

    ASSERT_FALSE(tx.deleteSPKsRetiredBefore(400));  // strictly before: key 1 stays
    EXPECT_TRUE(tx.getSPK(1));
    EXPECT_TRUE(tx.getSPK(2).error().is(ErrNotFound));
    ASSERT_FALSE(tx.deleteSPKsRetiredBefore(401));
    EXPECT_TRUE(tx.getSPK(1).error().is(ErrNotFound));

    ASSERT_FALSE(tx.putSPK(makeSPK(3, 500)));
    ASSERT_FALSE(tx.deleteSPKsRetiredBefore(1000));  // the current key is never deleted
    EXPECT_EQ(tx.currentSPK()->id, 3u);
  });
}

TEST_F(KeyTables, OneTimePrekeys) {
  inTx([](Tx& tx) {
    std::vector<OPK> keys;
    for (uint32_t id = 1; id <= 600; ++id) keys.push_back(makeOPK(id));
    ASSERT_FALSE(tx.putOPKs(keys));
    ASSERT_FALSE(tx.pruneOPKs(500));
    EXPECT_EQ(queryInt(testing::connection(tx), "SELECT COUNT(*) FROM opks"), 500);
    EXPECT_EQ(queryInt(testing::connection(tx), "SELECT MIN(opk_id) FROM opks"), 101);
    EXPECT_TRUE(tx.getOPK(100).error().is(ErrNotFound));
    EXPECT_TRUE(tx.getOPK(600));
    ASSERT_FALSE(tx.deleteOPK(600));
    ASSERT_FALSE(tx.deleteOPK(600));
    EXPECT_TRUE(tx.getOPK(600).error().is(ErrNotFound));

    // An existing id ends the call; the inserts before it stay in the transaction.
    std::vector<OPK> more;
    more.push_back(makeOPK(700));
    more.push_back(makeOPK(101));
    more.push_back(makeOPK(701));
    Error err = tx.putOPKs(more);
    EXPECT_NE(err.text().find("UNIQUE constraint failed"), std::string::npos) << err.text();
    EXPECT_TRUE(tx.getOPK(700));
    EXPECT_TRUE(tx.getOPK(701).error().is(ErrNotFound));
  });
}

TEST_F(KeyTables, IdentityIsPinnedOnFirstUseOnly) {
  Bytes first(32, 1), second(32, 2);
  inTx([&](Tx& tx) {
    EXPECT_TRUE(tx.pinnedIdentity("bob").error().is(ErrNotFound));
    EXPECT_FALSE(tx.pinIdentity("bob", first));
    EXPECT_FALSE(tx.pinIdentity("bob", first));
    Error err = tx.pinIdentity("bob", second);
    EXPECT_TRUE(err.is(ErrPinnedIdentityMismatch));
    EXPECT_EQ(err.text(), "store: pinned identity mismatch");
    EXPECT_TRUE(tx.pinIdentity("bob", Bytes(first.begin(), first.begin() + 31)).is(ErrPinnedIdentityMismatch));
    EXPECT_EQ(*tx.pinnedIdentity("bob"), first);
  });
}

TEST_F(KeyTables, DeviceRecordsReplaceTheListAndReportDamage) {
  inTx([](Tx& tx) {
    std::vector<wire::v1::DeviceRecord> list = {device("bb"), device("aa")};
    ASSERT_FALSE(tx.putPeerDevices("bob", list));
    auto got = tx.peerDevices("bob");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].device_id(), "aa");
    EXPECT_EQ((*got)[1].device_key_pub(), std::string(32, 'k'));

    std::vector<wire::v1::DeviceRecord> one = {device("cc")};
    ASSERT_FALSE(tx.putPeerDevices("bob", one));
    EXPECT_EQ(tx.peerDevices("bob")->size(), 1u);
    EXPECT_TRUE(tx.peerDevice("bob", "aa").error().is(ErrNotFound));
    EXPECT_EQ(tx.peerDevice("bob", "cc")->device_id(), "cc");
    EXPECT_TRUE(tx.peerDevices("nobody")->empty());

    std::vector<wire::v1::DeviceRecord> dup = {device("dd"), device("dd")};
    EXPECT_TRUE(tx.putPeerDevices("carol", dup));

    // A stored record that no longer parses is reported, not skipped.
    ASSERT_FALSE(sql::exec(testing::connection(tx), "INSERT INTO peer_devices VALUES('dave','ee',x'ffffffff')"));
    EXPECT_FALSE(tx.peerDevices("dave"));
    EXPECT_FALSE(tx.peerDevice("dave", "ee"));
    EXPECT_FALSE(tx.peerDevice("dave", "ee").error().is(ErrNotFound));
  });
}

TEST_F(KeyTables, SessionSlotsFollowTheListAndKeepAbsentApartFromEmpty) {
  inTx([](Tx& tx) {
    std::vector<SessionRow> three(3);
    for (auto& r : three) r.state = SecretBytes::fromString("old");
    ASSERT_FALSE(tx.putSessions("bob", "d1", three));
    EXPECT_TRUE(*tx.hasSessionWith("bob"));

    std::vector<SessionRow> two(2);
    two[0].state = SecretBytes::fromString("s0");
    two[0].baseKey = Bytes(32, 7);
    two[0].pending = Bytes();  // present but empty
    two[1].state = SecretBytes::fromString("s1");
    ASSERT_FALSE(tx.putSessions("bob", "d1", two));
    auto got = tx.sessions("bob", "d1");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].state.view(), "s0");
    EXPECT_EQ((*got)[0].baseKey, Bytes(32, 7));
    ASSERT_TRUE((*got)[0].pending.has_value());
    EXPECT_TRUE((*got)[0].pending->empty());
    EXPECT_EQ((*got)[1].state.view(), "s1");
    EXPECT_FALSE((*got)[1].baseKey.has_value());
    EXPECT_FALSE((*got)[1].pending.has_value());

    ASSERT_FALSE(tx.putSessions("bob", "d1", {}));
    EXPECT_FALSE(*tx.hasSessionWith("bob"));
  });
}

TEST_F(KeyTables, ReceivedSenderKeysKeepTheTwoNewest) {
  inTx([](Tx& tx) {
    ASSERT_FALSE(tx.putPeerSenderKey("g-1", "bob", "d1", 1, 100, bytesOf("k1")));
    ASSERT_FALSE(tx.putPeerSenderKey("g-1", "bob", "d1", 2, 200, bytesOf("k2")));
    // Another device's key does not count against bob's d1.
    ASSERT_FALSE(tx.putPeerSenderKey("g-1", "bob", "d2", 9, 50, bytesOf("other")));
    ASSERT_FALSE(tx.putPeerSenderKey("g-1", "bob", "d1", 3, 300, bytesOf("k3")));
    EXPECT_TRUE(tx.peerSenderKey("g-1", "bob", "d1", 1).error().is(ErrNotFound));
    EXPECT_EQ(tx.peerSenderKey("g-1", "bob", "d1", 2)->view(), "k2");
    EXPECT_EQ(tx.peerSenderKey("g-1", "bob", "d2", 9)->view(), "other");

    // A known key id gets the new state and keeps its first time.
    ASSERT_FALSE(tx.putPeerSenderKey("g-1", "bob", "d1", 2, 999, bytesOf("k2b")));
    EXPECT_EQ(tx.peerSenderKey("g-1", "bob", "d1", 2)->view(), "k2b");
    EXPECT_EQ(queryInt(testing::connection(tx), "SELECT created_at FROM peer_sender_keys WHERE key_id=2"), 200);
    EXPECT_EQ(tx.peerSenderKey("g-1", "bob", "d1", 3)->view(), "k3");
  });
}

TEST_F(KeyTables, OwnSenderKeys) {
  inTx([](Tx& tx) {
    EXPECT_TRUE(tx.ownSenderKey("g-1").error().is(ErrNotFound));
    ASSERT_FALSE(tx.putOwnSenderKey("g-1", bytesOf("state"), ""));
    ASSERT_FALSE(tx.putOwnSenderKey("g-1", bytesOf("state2"), "bob:d1"));
    auto k = tx.ownSenderKey("g-1");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->state.view(), "state2");
    EXPECT_EQ(k->distributedTo, "bob:d1");
    ASSERT_FALSE(tx.deleteOwnSenderKey("g-1"));
    EXPECT_TRUE(tx.ownSenderKey("g-1").error().is(ErrNotFound));
  });
}

TEST_F(KeyTables, GroupsRoundTripMembersIncludingNull) {
  inTx([](Tx& tx) {
    Group g{"g-b", "Team", "alice", std::vector<std::string>{"alice", "bob"}, 7, true};
    ASSERT_FALSE(tx.putGroup(g));
    Group empty{"g-a", "Empty", "alice", std::vector<std::string>{}, 1, false};
    ASSERT_FALSE(tx.putGroup(empty));
    ASSERT_FALSE(sql::exec(testing::connection(tx), "INSERT INTO chat_groups VALUES('g-c','Null','alice','null',2,1)"));
    auto list = tx.listGroups();
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].id, "g-a");
    ASSERT_TRUE((*list)[0].members.has_value());
    EXPECT_TRUE((*list)[0].members->empty());
    EXPECT_EQ((*list)[1].members, g.members);
    EXPECT_EQ((*list)[1].version, 7u);
    EXPECT_TRUE((*list)[1].active);
    EXPECT_FALSE((*list)[2].members.has_value());
    EXPECT_TRUE(tx.getGroup("g-x").error().is(ErrNotFound));

    ASSERT_FALSE(
        sql::exec(testing::connection(tx), "INSERT INTO chat_groups VALUES('g-d','Bad','alice','{\"a\":1}',2,1)"));
    EXPECT_FALSE(tx.getGroup("g-d"));
    EXPECT_FALSE(tx.listGroups());
  });
}

TEST_F(KeyTables, RevokingADeviceRemovesEverythingOfItTwice) {
  inTx([](Tx& tx) {
    std::vector<wire::v1::DeviceRecord> list = {device("d1"), device("d2")};
    ASSERT_FALSE(tx.putPeerDevices("bob", list));
    std::vector<SessionRow> rows(1);
    rows[0].state = SecretBytes::fromString("s");
    ASSERT_FALSE(tx.putSessions("bob", "d1", rows));
    ASSERT_FALSE(tx.putPeerSenderKey("g-1", "bob", "d1", 1, 1, bytesOf("k")));
    ASSERT_FALSE(tx.putPeerSenderKey("g-2", "bob", "d1", 1, 1, bytesOf("k")));
    ASSERT_FALSE(tx.putOwnSenderKey("g-1", bytesOf("own"), "bob:d1,bob:d2"));
    ASSERT_FALSE(tx.putOwnSenderKey("g-2", bytesOf("own"), "bob:d1"));

    for (int i = 0; i < 2; ++i) ASSERT_FALSE(tx.revokeDevice("bob", "d1"));
    EXPECT_TRUE(*tx.deviceRevoked("bob", "d1"));
    EXPECT_FALSE(*tx.deviceRevoked("bob", "d2"));
    EXPECT_TRUE(tx.peerDevice("bob", "d1").error().is(ErrNotFound));
    EXPECT_TRUE(tx.peerDevice("bob", "d2"));
    EXPECT_TRUE(tx.sessions("bob", "d1")->empty());
    EXPECT_TRUE(tx.peerSenderKey("g-2", "bob", "d1", 1).error().is(ErrNotFound));
    EXPECT_EQ(tx.ownSenderKey("g-1")->distributedTo, "");
    EXPECT_EQ(tx.ownSenderKey("g-2")->distributedTo, "");
  });
}

WaitingEnvelope waiting(std::string user, uint32_t keyId, uint32_t iteration, int64_t arrivedMs, size_t bytes,
                        std::string group = "g-1", bool known = true) {
  WaitingEnvelope w;
  w.key = SenderKeyRef{std::move(group), std::move(user), "d1", keyId};
  w.iteration = iteration;
  w.arrivedMs = arrivedMs;
  w.envelope = Bytes(bytes, static_cast<uint8_t>(iteration));
  w.knownGroup = known;
  return w;
}

// Bounds of the whole table alone: every share as large as the table.
WaitShares whole(int64_t rows, int64_t bytes) {
  return WaitShares{{rows, bytes}, {rows, bytes}, {rows, bytes}, {rows, bytes}, {}};
}

// Group messages waiting for their sender key: bounded by rows and bytes together, read one key's in its
// chain's order and a bounded number of bytes at a time, the due ones only while they cannot open (their key
// missing, or their group not stored, left, or not listing their sender), and gone with their device.
TEST_F(KeyTables, WaitingMessagesKeepTheirBoundsAndOrder) {
  inTx([](Tx& tx) {
    const SenderKeyRef bobKey{"g-1", "bob", "d1", 7};
    EXPECT_FALSE(*tx.hasWaiting(bobKey));
    // Three rows of at most 100 bytes in all.
    EXPECT_TRUE(*tx.addWaiting(waiting("bob", 7, 5, 1000, 40), whole(3, 100)));
    EXPECT_TRUE(*tx.addWaiting(waiting("bob", 7, 3, 2000, 40), whole(3, 100)));
    EXPECT_FALSE(*tx.addWaiting(waiting("bob", 7, 4, 2000, 21), whole(3, 100))) << "past the bytes";
    EXPECT_TRUE(*tx.addWaiting(waiting("carol", 1, 9, 500, 20), whole(3, 100)));
    EXPECT_FALSE(*tx.addWaiting(waiting("bob", 7, 4, 2000, 1), whole(3, 100))) << "past the rows";
    EXPECT_EQ(*tx.waitingSize(), (std::pair<int64_t, int64_t>{3, 100}));
    EXPECT_TRUE(*tx.hasWaiting(bobKey));
    EXPECT_FALSE(*tx.hasWaiting(SenderKeyRef{"g-1", "bob", "d1", 8}));

    auto bobs = tx.waitingFor(bobKey, 10, 1000);
    ASSERT_TRUE(bobs) << bobs.error().text();
    ASSERT_EQ(bobs->size(), 2u);
    EXPECT_EQ((*bobs)[0].iteration, 3u) << "the chain's order, not the arrival's";
    EXPECT_EQ((*bobs)[1].iteration, 5u);
    EXPECT_EQ((*bobs)[1].arrivedMs, 1000);
    EXPECT_EQ((*bobs)[1].envelope, Bytes(40, 5));
    EXPECT_EQ(tx.waitingFor(bobKey, 1, 1000)->size(), 1u);
    EXPECT_EQ(tx.waitingFor(bobKey, 10, 40)->size(), 1u) << "ends once the bytes are reached";
    EXPECT_EQ(tx.waitingFor(bobKey, 10, 1)->size(), 1u) << "at least one";

    // Due: arrived by then, oldest first, and only while they cannot open.
    auto due = tx.waitingUnopenableSince(1000, 10, 1000);
    ASSERT_EQ(due->size(), 2u);
    EXPECT_EQ((*due)[0].key.username, "carol");
    EXPECT_TRUE(tx.waitedKeysOpenable()->empty());
    ASSERT_FALSE(tx.putPeerSenderKey("g-1", "bob", "d1", 7, 1, bytesOf("k")));
    EXPECT_TRUE(tx.waitedKeysOpenable()->empty()) << "its group is not stored";
    EXPECT_EQ(tx.waitingUnopenableSince(5000, 10, 1000)->size(), 3u);
    Group g{"g-1", "G", "carol", std::vector<std::string>{"carol"}, 2, true};
    ASSERT_FALSE(tx.putGroup(g));
    EXPECT_TRUE(tx.waitedKeysOpenable()->empty()) << "bob is not listed";
    g.members = std::vector<std::string>{"bob", "carol"};
    g.active = false;
    ASSERT_FALSE(tx.putGroup(g));
    EXPECT_TRUE(tx.waitedKeysOpenable()->empty()) << "the group was left";
    g.active = true;
    ASSERT_FALSE(tx.putGroup(g));
    EXPECT_EQ(*tx.waitedKeysOpenable(), (std::vector<SenderKeyRef>{bobKey}));
    EXPECT_EQ(*tx.waitedKeysOf("g-1"), (std::vector<SenderKeyRef>{bobKey, SenderKeyRef{"g-1", "carol", "d1", 1}}));
    EXPECT_EQ(*tx.waitingSendersOf("g-1"), (std::vector<std::string>{"bob", "carol"}));
    EXPECT_TRUE(tx.waitingSendersOf("g-2")->empty());
    due = tx.waitingUnopenableSince(5000, 10, 1000);
    ASSERT_EQ(due->size(), 1u);
    EXPECT_EQ((*due)[0].key.username, "carol");

    ASSERT_FALSE(tx.deleteWaiting((*bobs)[0].id));
    EXPECT_EQ(*tx.waitingSize(), (std::pair<int64_t, int64_t>{2, 60}));
    EXPECT_TRUE(*tx.addWaiting(waiting("bob", 7, 4, 3000, 40), whole(3, 100)));
    ASSERT_FALSE(tx.revokeDevice("bob", "d1"));
    EXPECT_FALSE(*tx.hasWaiting(bobKey));
    EXPECT_EQ(*tx.waitingSize(), (std::pair<int64_t, int64_t>{1, 20}));
  });
}

// A stand-in for the ratchet and sender-key pruning: "|old" parts are expired skipped keys, "bad" does not
// parse.
Result<SecretBytes> fakePrune(ByteView state, std::chrono::system_clock::time_point) {
  std::string s(base::textOf(state));
  if (s == "bad") return Error::msg("ratchet: bad state");
  for (size_t at; (at = s.find("|old")) != std::string::npos;) s.erase(at, 4);
  return SecretBytes::fromString(s);
}

// Each sender, each group and the groups not stored together fill only their share of the table, by rows and
// by bytes; a share frees up as its rows go, whichever way they go.
TEST_F(KeyTables, WaitingMessagesKeepTheirShares) {
  inTx([](Tx& tx) {
    WaitShares b;
    b.all = {100, 10'000};
    b.sender = {3, 300};
    b.group = {4, 400};
    b.unknownGroups = {5, 500};
    auto add = [&](const WaitingEnvelope& w) { return *tx.addWaiting(w, b); };
    for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(add(waiting("bob", 7, i, 0, 10))) << i;
    EXPECT_FALSE(add(waiting("bob", 8, 0, 0, 10, "g-2"))) << "bob's share, in any group";
    EXPECT_TRUE(add(waiting("carol", 1, 0, 0, 10)));
    EXPECT_FALSE(add(waiting("dave", 1, 0, 0, 10))) << "the group's share";
    EXPECT_TRUE(add(waiting("dave", 1, 0, 0, 10, "g-2")));
    EXPECT_FALSE(add(waiting("erin", 1, 0, 0, 301, "g-3"))) << "past a sender's bytes";
    EXPECT_TRUE(add(waiting("erin", 1, 0, 0, 300, "g-3")));
    EXPECT_TRUE(add(waiting("frank", 1, 0, 0, 250, "g-5")));
    EXPECT_FALSE(add(waiting("gina", 1, 0, 0, 151, "g-5"))) << "past the group's bytes";

    // Groups not stored: each its own share, and all of them together theirs.
    EXPECT_TRUE(add(waiting("x1", 1, 0, 0, 10, "g-u1", false)));
    EXPECT_TRUE(add(waiting("x2", 1, 0, 0, 10, "g-u2", false)));
    EXPECT_TRUE(add(waiting("x3", 1, 0, 0, 10, "g-u3", false)));
    EXPECT_TRUE(add(waiting("x4", 1, 0, 0, 10, "g-u4", false)));
    EXPECT_TRUE(add(waiting("x5", 1, 0, 0, 10, "g-u5", false)));
    EXPECT_FALSE(add(waiting("x6", 1, 0, 0, 10, "g-u6", false))) << "the groups not stored, together";
    EXPECT_TRUE(add(waiting("x6", 1, 0, 0, 10, "g-6"))) << "a stored group is not in their share";
    EXPECT_EQ(*tx.waitingSize(), (std::pair<int64_t, int64_t>{13, 660}));

    // Rows that go, opened, given up or revoked, free their shares.
    auto bobs = tx.waitingFor(SenderKeyRef{"g-1", "bob", "d1", 7}, 1, 1000);
    ASSERT_FALSE(tx.deleteWaiting((*bobs)[0].id));
    EXPECT_TRUE(add(waiting("bob", 8, 0, 0, 10, "g-2")));
    auto unknown = tx.waitingFor(SenderKeyRef{"g-u1", "x1", "d1", 1}, 1, 1000);
    ASSERT_EQ(unknown->size(), 1u);
    ASSERT_FALSE(tx.deleteWaiting((*unknown)[0].id));
    EXPECT_TRUE(add(waiting("x7", 1, 0, 0, 10, "g-u7", false)));
    ASSERT_FALSE(tx.revokeDevice("erin", "d1"));
    EXPECT_TRUE(add(waiting("erin", 1, 0, 0, 300, "g-3")));
    EXPECT_EQ(*tx.waitingSize(), (std::pair<int64_t, int64_t>{13, 660}));
  });
}

// Inside a full group's share each sender keeps a reserve: two senders filling the group leave a third its
// rows, which still count in the table's and the sender's own bounds; a sender's own rows beyond its reserve
// find no room. Dropping a group's or a sender's rows frees their shares.
TEST_F(KeyTables, EachSenderKeepsAReserveInItsGroup) {
  inTx([](Tx& tx) {
    WaitShares b;
    b.all = {12, 10'000};
    b.sender = {5, 500};
    b.group = {6, 600};
    b.unknownGroups = {6, 600};
    b.reserve = {2, 200};
    auto add = [&](const WaitingEnvelope& w) { return *tx.addWaiting(w, b); };
    for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(add(waiting("mallory", 1, i, 0, 10))) << i;
    for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(add(waiting("trudy", 1, i, 0, 10))) << i;
    EXPECT_FALSE(add(waiting("mallory", 1, 3, 0, 10))) << "the group is full and mallory past her reserve";
    EXPECT_TRUE(add(waiting("alice", 1, 0, 0, 10)));
    EXPECT_TRUE(add(waiting("alice", 1, 1, 0, 10)));
    EXPECT_FALSE(add(waiting("alice", 1, 2, 0, 10))) << "her reserve is used";
    EXPECT_FALSE(add(waiting("carol", 1, 0, 0, 201))) << "past the reserve's bytes";
    for (uint32_t i = 0; i < 2; ++i) EXPECT_TRUE(add(waiting("mallory", 2, i, 0, 10, "g-2"))) << i;
    EXPECT_FALSE(add(waiting("mallory", 2, 2, 0, 10, "g-2"))) << "her own share counts every group";
    for (uint32_t i = 0; i < 2; ++i) EXPECT_TRUE(add(waiting("x" + std::to_string(i), 1, 0, 0, 10, "g-3"))) << i;
    EXPECT_FALSE(add(waiting("carol", 1, 0, 0, 10))) << "the table is full";

    EXPECT_EQ(*tx.dropWaitingOf("g-1", "trudy"), 3);
    EXPECT_TRUE(add(waiting("carol", 1, 0, 0, 10)));
    EXPECT_EQ(*tx.dropWaitingOf("g-1", std::nullopt), 6);
    EXPECT_EQ(*tx.waitingSize(), (std::pair<int64_t, int64_t>{4, 40}));
    EXPECT_TRUE(add(waiting("mallory", 1, 4, 0, 10)));
  });
}

// Traces of messages given up in a group not stored: read per group in their order, bounded per sender (a
// full sender leaves no more, others still do), gone with their group or after a week.
TEST_F(KeyTables, TracesOfGivenUpMessagesKeepTheirBound) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const int64_t eightDaysMs = int64_t{8} * 86400 * 1000;
  inTx([&](Tx& tx) {
    EXPECT_TRUE(*tx.addTrace(WaitTrace{"g-1", "m1", "bob", "d1", 11}, nowMs));
    EXPECT_TRUE(*tx.addTrace(WaitTrace{"g-2", "m2", "bob", "d1", 12}, nowMs - eightDaysMs));
    EXPECT_TRUE(*tx.addTrace(WaitTrace{"g-1", "m3", "carol", "d2", 13}, nowMs));
    auto traces = tx.tracesOf("g-1");
    ASSERT_EQ(traces->size(), 2u);
    EXPECT_EQ((*traces)[0].msgId, "m1");
    EXPECT_EQ((*traces)[1].username, "carol");
    EXPECT_EQ((*traces)[1].deviceId, "d2");
    EXPECT_EQ((*traces)[1].serverTs, 13);
    ASSERT_FALSE(tx.pruneSecrets(now, Pruners{fakePrune, fakePrune}));
    EXPECT_TRUE(tx.tracesOf("g-2")->empty()) << "a week old";
    EXPECT_FALSE(*tx.hasTraces("g-2"));
    EXPECT_TRUE(*tx.hasTraces("g-1"));
    ASSERT_FALSE(tx.dropTraces("g-1"));
    EXPECT_TRUE(tx.tracesOf("g-1")->empty());
    EXPECT_FALSE(*tx.hasTraces("g-1"));

    sqlite3* db = testing::connection(tx);
    ASSERT_FALSE(sql::exec(db, base::sprintf("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                                             "i < %d) INSERT INTO key_wait_traces(group_id,msg_id,username,"
                                             "device_id,server_ts,at) SELECT 'g-9','f'||i,'mallory','d1',i,0 FROM n",
                                             kWaitTracesPerSender)));
    EXPECT_FALSE(*tx.addTrace(WaitTrace{"g-9", "one-more", "mallory", "d1", 1}, nowMs)) << "her bound";
    EXPECT_TRUE(*tx.addTrace(WaitTrace{"g-9", "other", "bob", "d1", 1}, nowMs));
    EXPECT_EQ(tx.tracesOf("g-9")->size(), static_cast<size_t>(kWaitTracesPerSender) + 1);
    ASSERT_FALSE(tx.dropTraces("g-9"));
    EXPECT_TRUE(*tx.addTrace(WaitTrace{"g-9", "again", "mallory", "d1", 1}, nowMs)) << "room again";
  });
}

// A received sender key that group messages still wait for stays, however many newer keys of its device come,
// and however old it is; once nothing waits for it, it goes as any other.
TEST_F(KeyTables, AKeyThatMessagesWaitForStays) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t eightDays = int64_t{8} * 86400 * 1'000'000'000;
  Pruners pruners{fakePrune, fakePrune};
  int64_t waitId = 0;
  inTx([&](Tx& tx) {
    ASSERT_TRUE(*tx.addWaiting(waiting("bob", 1, 200, 0, 10), whole(10, 1000)));
    waitId = tx.waitingFor(SenderKeyRef{"g-1", "bob", "d1", 1}, 1, 1000)->at(0).id;
    ASSERT_FALSE(tx.putPeerSenderKey("g-1", "bob", "d1", 1, nowNs - eightDays - 3, bytesOf("k1")));
    ASSERT_FALSE(tx.putPeerSenderKey("g-1", "bob", "d1", 2, nowNs - eightDays - 2, bytesOf("k2")));
    ASSERT_FALSE(tx.putPeerSenderKey("g-1", "bob", "d1", 3, nowNs - eightDays - 1, bytesOf("k3")));
    ASSERT_FALSE(tx.putPeerSenderKey("g-1", "bob", "d1", 4, nowNs, bytesOf("k4")));
    EXPECT_TRUE(tx.peerSenderKey("g-1", "bob", "d1", 1)) << "waited for";
    EXPECT_TRUE(tx.peerSenderKey("g-1", "bob", "d1", 2).error().is(ErrNotFound));
    EXPECT_TRUE(tx.peerSenderKey("g-1", "bob", "d1", 3));
    ASSERT_FALSE(tx.pruneSecrets(now, pruners));
    EXPECT_TRUE(tx.peerSenderKey("g-1", "bob", "d1", 1)) << "waited for";
    EXPECT_TRUE(tx.peerSenderKey("g-1", "bob", "d1", 3).error().is(ErrNotFound));
    EXPECT_TRUE(tx.peerSenderKey("g-1", "bob", "d1", 4));

    ASSERT_FALSE(tx.deleteWaiting(waitId));
    ASSERT_FALSE(tx.pruneSecrets(now, pruners));
    EXPECT_TRUE(tx.peerSenderKey("g-1", "bob", "d1", 1).error().is(ErrNotFound));
    EXPECT_TRUE(tx.peerSenderKey("g-1", "bob", "d1", 4));
  });
}

// How far the waits of each sender key ended unread: the furthest iteration, a bounded number of notes per
// sender (its newest), gone with the device, when dropped, after a week and past the newest kept in all.
TEST_F(KeyTables, NotesOfEndedWaitsKeepTheFurthestAndTheirBounds) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const int64_t weekMs = int64_t{7} * 86400 * 1000;
  Pruners pruners{fakePrune, fakePrune};
  const SenderKeyRef bobKey{"g-1", "bob", "d1", 7};
  inTx([&](Tx& tx) {
    EXPECT_EQ(furthest(tx, bobKey), std::nullopt);
    ASSERT_FALSE(tx.noteKeyExpiry(bobKey, 2099, nowMs - 10));
    ASSERT_FALSE(tx.noteKeyExpiry(bobKey, 40, nowMs));
    EXPECT_EQ(furthest(tx, bobKey), 2099u) << "the furthest stays";
    EXPECT_EQ(furthest(tx, SenderKeyRef{"g-1", "bob", "d1", 8}), std::nullopt) << "another key";
    EXPECT_EQ(furthest(tx, SenderKeyRef{"g-2", "bob", "d1", 7}), std::nullopt) << "another group";
    EXPECT_EQ(furthest(tx, SenderKeyRef{"g-1", "bob", "d2", 7}), std::nullopt) << "another device";
    ASSERT_FALSE(tx.noteKeyExpiry(SenderKeyRef{"g-1", "bob", "d2", 7}, 5, nowMs));
    ASSERT_FALSE(tx.revokeDevice("bob", "d1"));
    EXPECT_EQ(furthest(tx, bobKey), std::nullopt) << "gone with its device";
    EXPECT_EQ(furthest(tx, SenderKeyRef{"g-1", "bob", "d2", 7}), 5u);
    ASSERT_FALSE(tx.dropKeyExpiry(SenderKeyRef{"g-1", "bob", "d2", 7}));
    EXPECT_EQ(furthest(tx, SenderKeyRef{"g-1", "bob", "d2", 7}), std::nullopt);

    // One sender's made-up keys crowd out only its own oldest notes.
    ASSERT_FALSE(tx.noteKeyExpiry(SenderKeyRef{"g-1", "carol", "d1", 1}, 9, nowMs - 5));
    for (int64_t i = 0; i <= kKeyExpiriesPerSender; ++i) {
      ASSERT_FALSE(tx.noteKeyExpiry(SenderKeyRef{"g-" + std::to_string(i), "mallory", "d1", 1}, 1, nowMs + i));
    }
    EXPECT_EQ(queryInt(testing::connection(tx), "SELECT COUNT(*) FROM key_expiries WHERE username='mallory'"),
              kKeyExpiriesPerSender);
    EXPECT_EQ(furthest(tx, SenderKeyRef{"g-0", "mallory", "d1", 1}), std::nullopt) << "the oldest went";
    EXPECT_EQ(furthest(tx, SenderKeyRef{"g-1", "mallory", "d1", 1}), 1u);
    EXPECT_EQ(furthest(tx, SenderKeyRef{"g-1", "carol", "d1", 1}), 9u);

    // A week after its last note a key's note goes, as a newer one stays.
    ASSERT_FALSE(tx.noteKeyExpiry(SenderKeyRef{"g-1", "dave", "d1", 1}, 3, nowMs - weekMs));
    ASSERT_FALSE(tx.noteKeyExpiry(SenderKeyRef{"g-1", "dave", "d1", 2}, 3, nowMs - weekMs + 1));
    ASSERT_FALSE(tx.pruneSecrets(now, pruners));
    EXPECT_EQ(furthest(tx, SenderKeyRef{"g-1", "dave", "d1", 1}), std::nullopt);
    EXPECT_EQ(furthest(tx, SenderKeyRef{"g-1", "dave", "d1", 2}), 3u);
    EXPECT_EQ(furthest(tx, SenderKeyRef{"g-1", "carol", "d1", 1}), 9u);

    // Past the newest kKeyExpiriesKept in all, the oldest go at the next pruning.
    for (int64_t i = 0; i < kKeyExpiriesKept; ++i) {
      sqlite3* db = testing::connection(tx);
      EXPECT_FALSE(sql::exec(db, "INSERT INTO key_expiries VALUES('g-1','u" + std::to_string(i) + "','d1',1,1," +
                                     std::to_string(nowMs + 1000 + i) + ",1)"));
    }
    ASSERT_FALSE(tx.pruneSecrets(now, pruners));
    EXPECT_EQ(queryInt(testing::connection(tx), "SELECT COUNT(*) FROM key_expiries"), kKeyExpiriesKept);
    EXPECT_EQ(furthest(tx, SenderKeyRef{"g-1", "carol", "d1", 1}), std::nullopt);
    EXPECT_EQ(furthest(tx, SenderKeyRef{"g-1", "u0", "d1", 1}), 1u);
  });
}

// A note counts the messages given up, each once; a chain that walks past the usual gap spends that many of
// them, and the note goes once the chain is past its furthest step. The key and its note are read together.
TEST_F(KeyTables, NotesCountTheMessagesGivenUpUntilTheChainPassesThem) {
  const SenderKeyRef key{"g-1", "bob", "d1", 7};
  inTx([&](Tx& tx) {
    EXPECT_TRUE(tx.senderKeyToOpen(key).error().is(ErrNotFound));
    ASSERT_FALSE(tx.putPeerSenderKey("g-1", "bob", "d1", 7, 1, bytesOf("state")));
    auto bare = tx.senderKeyToOpen(key);
    ASSERT_TRUE(bare) << bare.error().text();
    EXPECT_EQ(bare->state.view(), "state");
    EXPECT_EQ(bare->expiry, std::nullopt);

    for (uint32_t it : {3000u, 10u, 2500u}) ASSERT_FALSE(tx.noteKeyExpiry(key, it, 5));
    EXPECT_EQ(*tx.keyExpiry(key), (KeyExpiry{3000, 3}));
    auto both = tx.senderKeyToOpen(key);
    ASSERT_TRUE(both) << both.error().text();
    EXPECT_EQ(both->state.view(), "state");
    EXPECT_EQ(both->expiry, (KeyExpiry{3000, 3}));
    EXPECT_EQ(tx.senderKeyToOpen(SenderKeyRef{"g-1", "bob", "d1", 8}).error().is(ErrNotFound), true);

    ASSERT_FALSE(tx.keyChainMoved(key, 2900, 2));
    EXPECT_EQ(*tx.keyExpiry(key), (KeyExpiry{3000, 1}));
    ASSERT_FALSE(tx.keyChainMoved(key, 2950, 5));
    EXPECT_EQ(*tx.keyExpiry(key), (KeyExpiry{3000, 0})) << "never below none";
    ASSERT_FALSE(tx.keyChainMoved(key, 3000, 0));
    EXPECT_EQ(*tx.keyExpiry(key), (KeyExpiry{3000, 0})) << "the furthest step is still ahead";
    ASSERT_FALSE(tx.keyChainMoved(key, 3001, 0));
    EXPECT_EQ(*tx.keyExpiry(key), std::nullopt) << "the chain is past it";
    EXPECT_EQ(tx.senderKeyToOpen(key)->expiry, std::nullopt);
  });
}

// Strangers' notes, however many accounts make them, never push out a member's note in her stored, active
// group: only the notes that are not members' count against the bound kept after each pruning. A note of a
// group not stored (or inactive, or of a sender not listed) goes once the bound's worth of such notes is newer:
// ceil(10,000 / 64) = 157 accounts of 64 keys each, and 156 are not enough.
TEST_F(KeyTables, StrangersNotesNeverPushOutAMembersNote) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const int64_t accountsToPrune = (kKeyExpiriesKept + kKeyExpiriesPerSender - 1) / kKeyExpiriesPerSender;
  ASSERT_EQ(accountsToPrune, 157);
  Pruners pruners{fakePrune, fakePrune};
  struct Case {
    std::string name;
    bool stored, active, listed;
    int64_t accounts;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"member", true, true, true, accountsToPrune + 10, true},
      {"group not stored", false, false, false, accountsToPrune - 1, true},
      {"group not stored", false, false, false, accountsToPrune, false},
      {"inactive group", true, false, true, accountsToPrune, false},
      {"not listed", true, true, false, accountsToPrune, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ", " + std::to_string(c.accounts) + " accounts");
    const SenderKeyRef alice{"g-0123", "alice", "d1", 1};
    inTx([&](Tx& tx) {
      ASSERT_FALSE(testing::exec(tx, "DELETE FROM key_expiries; DELETE FROM chat_groups;"));
      if (c.stored) {
        Group g{alice.groupId, "ours", "bob", std::vector<std::string>{"bob", c.listed ? "alice" : "carol"}, 1,
                c.active};
        ASSERT_FALSE(tx.putGroup(g));
      }
      ASSERT_FALSE(tx.noteKeyExpiry(alice, 2099, nowMs - 1000));
      for (int64_t a = 0; a < c.accounts; ++a) {
        for (int64_t k = 0; k < kKeyExpiriesPerSender; ++k) {
          ASSERT_FALSE(tx.noteKeyExpiry(
              SenderKeyRef{"g-s" + std::to_string(a), "s" + std::to_string(a), "d1", static_cast<uint32_t>(k)}, 0,
              nowMs));
        }
      }
      ASSERT_FALSE(tx.pruneSecrets(now, pruners));
      EXPECT_EQ(furthest(tx, alice).has_value(), c.kept);
      EXPECT_EQ(queryInt(testing::connection(tx), "SELECT COUNT(*) FROM key_expiries WHERE username<>'alice'"),
                std::min(c.accounts * kKeyExpiriesPerSender, kKeyExpiriesKept));
    });
  }
}

// The bound kept after each pruning can be cut, for tests of whole clients.
TEST_F(KeyTables, TheNotesKeptCanBeCut) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  Pruners pruners{fakePrune, fakePrune};
  inTx([&](Tx& tx) {
    for (int i = 0; i < 30; ++i) {
      ASSERT_FALSE(tx.noteKeyExpiry(SenderKeyRef{"g-1", "u" + std::to_string(i), "d1", 1}, 0, nowMs + i));
    }
    ASSERT_FALSE(tx.pruneSecrets(now, pruners, 20));
    EXPECT_EQ(queryInt(testing::connection(tx), "SELECT COUNT(*) FROM key_expiries"), 20);
    EXPECT_EQ(furthest(tx, SenderKeyRef{"g-1", "u9", "d1", 1}), std::nullopt);
    EXPECT_EQ(furthest(tx, SenderKeyRef{"g-1", "u10", "d1", 1}), 0u);
  });
}

TEST_F(KeyTables, PruningRewritesOnlyChangedStates) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t eightDays = int64_t{8} * 86400 * 1'000'000'000;
  Pruners pruners{fakePrune, fakePrune};
  inTx([&](Tx& tx) {
    std::vector<SessionRow> rows(2);
    rows[0].state = SecretBytes::fromString("keep");
    rows[1].state = SecretBytes::fromString("a|old");
    ASSERT_FALSE(tx.putSessions("bob", "d1", rows));
    ASSERT_FALSE(tx.putOwnSenderKey("g-1", bytesOf("own|old"), "x"));
    // bob's d1 has an old key and a newer one; d2 has only an old one.
    ASSERT_FALSE(tx.putPeerSenderKey("g-1", "bob", "d1", 1, nowNs - eightDays, bytesOf("p1")));
    ASSERT_FALSE(tx.putPeerSenderKey("g-1", "bob", "d1", 2, nowNs - eightDays / 8, bytesOf("p2")));
    ASSERT_FALSE(tx.putPeerSenderKey("g-1", "bob", "d2", 1, nowNs - eightDays, bytesOf("q1")));
  });
  inTx([&](Tx& tx) {
    ASSERT_FALSE(tx.pruneSecrets(now, pruners));
    auto sessions = tx.sessions("bob", "d1");
    EXPECT_EQ((*sessions)[0].state.view(), "keep");
    EXPECT_EQ((*sessions)[1].state.view(), "a");
    EXPECT_EQ(tx.ownSenderKey("g-1")->state.view(), "own");
    EXPECT_TRUE(tx.peerSenderKey("g-1", "bob", "d1", 1).error().is(ErrNotFound));
    EXPECT_TRUE(tx.peerSenderKey("g-1", "bob", "d1", 2));
    EXPECT_TRUE(tx.peerSenderKey("g-1", "bob", "d2", 1));  // a device's newest key stays, however old
  });
  // Nothing left to drop: no row is written.
  inTx([&](Tx& tx) {
    sqlite3* db = testing::connection(tx);
    int64_t before = sqlite3_total_changes64(db);
    ASSERT_FALSE(tx.pruneSecrets(now, pruners));
    EXPECT_EQ(sqlite3_total_changes64(db), before);
  });
  // A state that does not parse ends the call with the parser's error.
  Error err = store_->tx(base::Context::background(), [&](Tx& tx) -> Error {
    std::vector<SessionRow> bad(1);
    bad[0].state = SecretBytes::fromString("bad");
    if (Error e = tx.putSessions("carol", "d9", bad)) return e;
    return tx.pruneSecrets(now, pruners);
  });
  EXPECT_EQ(err.text(), "ratchet: bad state");
}

}  // namespace
}  // namespace quorl::store
