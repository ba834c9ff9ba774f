// Opening, encryption, schema, migrations and transactions of the store.

#include "core/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "core/base/file.h"
#include "core/base/testing/memory_scan.h"
#include "core/store/schema.h"
#include "core/store/sql.h"
#include "core/store/testing.h"
#include "core/store/testutil.h"

namespace quorl::store {
namespace {

using base::Context;
using test::queryInt;
using test::queryText;
using test::rawOpen;
using test::TempDir;
using test::testKey;
using namespace std::chrono_literals;

// How many descriptors of this process point at the file.
int openHandles(const std::filesystem::path& file) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == file) ++n;
  }
  return n;
}

std::string fileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StoreOpen, NewFileGetsEveryTableAndTheCurrentVersion) {
  TempDir dir;
  auto key = testKey(1);
  {
    auto st = Store::open(dir / "db.sqlite", key.span());
    ASSERT_TRUE(st) << st.error().text();
    Error err = st->tx(Context::background(), [](Tx& tx) -> Error {
      sqlite3* db = testing::connection(tx);
      EXPECT_EQ(queryInt(db, "PRAGMA user_version"), kSchemaVersion);
      EXPECT_EQ(queryText(db, "PRAGMA cipher_provider"), "libtomcrypt");
      EXPECT_EQ(queryInt(db, "PRAGMA cipher_page_size"), 4096);
      EXPECT_EQ(queryText(db, "PRAGMA journal_mode"), "delete");
      EXPECT_EQ(queryInt(db, "PRAGMA synchronous"), 2);  // FULL
      EXPECT_EQ(queryInt(db, "PRAGMA secure_delete"), 1);
      EXPECT_EQ(queryInt(db, "PRAGMA temp_store"), 2);       // MEMORY
      EXPECT_EQ(queryInt(db, "PRAGMA cache_size"), -65536);  // 64 MiB of decrypted pages
      for (const char* table : {"kv", "spks", "opks", "pinned", "peer_devices", "sessions", "own_sender_keys",
                                "peer_sender_keys", "chat_groups", "conversations", "messages", "outbox", "seen",
                                "attachments", "profiles", "profile_sent", "revoked", "revoked_devices",
                                "message_search", "key_waits", "key_waits_size", "key_waits_count",
                                "key_expiries", "key_wait_traces", "key_wait_traces_count"}) {
        EXPECT_EQ(
            queryInt(db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='") + table + "'"),
            1)
            << table;
      }
      for (const char* index :
           {"messages_conv_ts", "messages_ts", "messages_conv_server_ts", "key_waits_key", "key_waits_arrived",
            "key_expiries_sender", "key_expiries_at", "key_wait_traces_group", "key_wait_traces_at"}) {
        EXPECT_EQ(
            queryInt(db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='") + index + "'"),
            1)
            << index;
      }
      return tx.putKV("self", base::bytesOf("record"));
    });
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(st->close());
  }
  // Opening a current database again runs no migration and keeps the data.
  auto st = Store::open(dir / "db.sqlite", key.span());
  ASSERT_TRUE(st) << st.error().text();
  Error err = st->tx(Context::background(), [](Tx& tx) -> Error {
    auto v = tx.getKV("self");
    EXPECT_TRUE(v);
    if (v) {
      EXPECT_EQ(v->view(), "record");
    }
    EXPECT_EQ(queryInt(testing::connection(tx), "PRAGMA user_version"), kSchemaVersion);
    return Error();
  });
  EXPECT_FALSE(err) << err.text();
}

TEST(StoreOpen, TheFileIsItsOwnersAloneEvenUnderAPermissiveUmask) {
  TempDir dir;
  auto key = testKey(1);
  const mode_t old = ::umask(0);
  auto st = Store::open(dir / "db.sqlite", key.span());
  ::umask(old);
  ASSERT_TRUE(st) << st.error().text();
  struct stat info {};
  ASSERT_EQ(::stat((dir / "db.sqlite").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_FALSE(st->close());
}

TEST(StoreOpen, VersionZeroDatabaseMigratesOwnMessagesAndReadMarks) {
  TempDir dir;
  auto key = testKey(2);
  sqlite3* db = rawOpen(dir / "db.sqlite", key);
  ASSERT_FALSE(sql::exec(db, schema::kBase));
  ASSERT_FALSE(
      sql::exec(db,
                "INSERT INTO conversations(conv_id,kind,title,last_text,last_ts) VALUES('bob',1,'bob','hi',500);"
                "INSERT INTO messages VALUES('m1','bob','alice','d1',400,'mine',1,0);"
                "INSERT INTO messages VALUES('m2','bob','bob','d2',500,'theirs',0,0);"));
  ASSERT_EQ(queryInt(db, "PRAGMA user_version"), 0);
  sqlite3_close(db);

  auto st = Store::open(dir / "db.sqlite", key.span());
  ASSERT_TRUE(st) << st.error().text();
  Error err = st->tx(Context::background(), [](Tx& tx) -> Error {
    EXPECT_EQ(queryInt(testing::connection(tx), "PRAGMA user_version"), kSchemaVersion);
    auto own = tx.getMessage("m1");
    auto theirs = tx.getMessage("m2");
    EXPECT_TRUE(own && theirs);
    if (own) {
      EXPECT_EQ(own->status, MessageStatus::Sent);
      EXPECT_EQ(own->serverTs, 0);
    }
    if (theirs) {
      EXPECT_EQ(theirs->status, MessageStatus::None);
      EXPECT_EQ(theirs->serverTs, 500);  // its send time, which the stored read mark was compared with
    }
    auto conv = tx.getConversation("bob");
    EXPECT_TRUE(conv);
    if (conv) {
      EXPECT_EQ(conv->readTs, 500);
      EXPECT_EQ(conv->unread, 0);
    }
    return Error();
  });
  EXPECT_FALSE(err) << err.text();
}

// The search index comes with the version after 3: the messages already stored are indexed once, with the
// same folding as the search texts, and later messages as they come.
TEST(StoreOpen, VersionThreeDatabaseGetsItsMessagesIndexed) {
  TempDir dir;
  auto key = testKey(4);
  sqlite3* db = rawOpen(dir / "db.sqlite", key);
  ASSERT_FALSE(sql::exec(db, schema::kBase));
  for (size_t n = 0; n < 3; ++n) ASSERT_FALSE(sql::exec(db, schema::kMigrations[n]));
  ASSERT_FALSE(
      sql::exec(db,
                "PRAGMA user_version=3;"
                "INSERT INTO conversations(conv_id,kind,title) VALUES('bob',1,'bob');"
                "INSERT INTO messages(msg_id,conv_id,sender_user,sender_device,sent_ts,body,mine,undecryptable,label)"
                "  VALUES('m1','bob','bob','d1',400,'Rendez-vous à l''ÉCOLE',0,0,'');"
                "INSERT INTO messages(msg_id,conv_id,sender_user,sender_device,sent_ts,body,mine,undecryptable,label)"
                "  VALUES('m2','bob','bob','d1',500,'',0,0,'Plan.PDF');"));
  sqlite3_close(db);

  auto st = Store::open(dir / "db.sqlite", key.span());
  ASSERT_TRUE(st) << st.error().text();
  Error err = st->tx(Context::background(), [](Tx& tx) -> Error {
    EXPECT_EQ(queryInt(testing::connection(tx), "SELECT COUNT(*) FROM message_search WHERE message_search MATCH 'pdf'"),
              1);
    auto one = [&](std::string_view text) -> std::string {
      auto found = testing::searchBy(testing::SearchWay::Index, tx, "", text, 10);
      EXPECT_TRUE(found) << found.error().text();
      return found && found->size() == 1 ? (*found)[0].id : "";
    };
    EXPECT_EQ(one("l'école"), "m1");
    EXPECT_EQ(one("plan.pdf"), "m2");
    Message later;
    later.id = "m3";
    later.convId = "bob";
    later.senderUser = "bob";
    later.sentTs = 600;
    later.body = "Zurück zur Schule";
    EXPECT_TRUE(*tx.insertMessage(later));
    EXPECT_EQ(one("ZURÜCK"), "m3");
    return Error();
  });
  EXPECT_FALSE(err) << err.text();
}

// The replay guard of a version-5 database, which kept every key for ever, keeps only its newest kSeenKept keys,
// in the order they came; later keys note the guard's clock.
TEST(StoreOpen, VersionFiveReplayGuardKeepsItsNewestKeys) {
  TempDir dir;
  auto key = testKey(12);
  sqlite3* db = rawOpen(dir / "db.sqlite", key);
  ASSERT_FALSE(sql::exec(db, schema::kBase));
  for (size_t n = 0; n < 5; ++n) ASSERT_FALSE(sql::exec(db, schema::kMigrations[n]));
  ASSERT_FALSE(sql::exec(db, base::sprintf("PRAGMA user_version=5;"
                                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%d) "
                                           "INSERT INTO seen(msg_id) SELECT 'bob:'||(100000-i) FROM n;",
                                           static_cast<int>(kSeenKept + 500))));
  sqlite3_close(db);

  auto st = Store::open(dir / "db.sqlite", key.span());
  ASSERT_TRUE(st) << st.error().text();
  Error err = st->tx(Context::background(), [](Tx& tx) -> Error {
    sqlite3* db = testing::connection(tx);
    EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM seen"), kSeenKept);
    // Oldest first, as they came: the keys counted down.
    EXPECT_EQ(queryText(db, "SELECT msg_id FROM seen ORDER BY rowid LIMIT 1"), "bob:" + std::to_string(100000 - 501));
    EXPECT_EQ(queryText(db, "SELECT msg_id FROM seen ORDER BY rowid DESC LIMIT 1"),
              "bob:" + std::to_string(100000 - kSeenKept - 500));
    EXPECT_FALSE(*tx.markSeen("bob:" + std::to_string(100000 - kSeenKept - 500)));
    EXPECT_TRUE(*tx.markSeen("bob:" + std::to_string(100000 - 1)));  // among the oldest, forgotten
    EXPECT_TRUE(*tx.markSeen("bob:new", 1'700'000'000'000));
    EXPECT_EQ(queryInt(db, "SELECT at FROM seen WHERE msg_id='bob:new'"), 1'700'000'000'000);
    return Error();
  });
  EXPECT_FALSE(err) << err.text();
}

// A guard whose clock a server once pushed far into the future gets it back: the times noted past this unlock's
// come back to it, in order, and the guard forgets again once the server's clock has moved on by the horizon.
TEST(StoreOpen, VersionSixReplayGuardClockComesBackFromTheFuture) {
  constexpr int64_t kFuture = 4'102'444'800'000;  // 2100
  constexpr int64_t kWeek = 7 * 24 * 3600 * 1000LL;
  TempDir dir;
  auto key = testKey(13);
  sqlite3* db = rawOpen(dir / "db.sqlite", key);
  ASSERT_FALSE(sql::exec(db, schema::kBase));
  for (size_t n = 0; n < 6; ++n) ASSERT_FALSE(sql::exec(db, schema::kMigrations[n]));
  ASSERT_FALSE(sql::exec(db, base::sprintf("PRAGMA user_version=6;"
                                           "INSERT INTO seen(msg_id, at) VALUES('bob:old', 1000);"
                                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%d) "
                                           "INSERT INTO seen(msg_id, at) SELECT 'bob:'||i, %d FROM n;",
                                           static_cast<int>(kSeenKept), kFuture)));
  sqlite3_close(db);

  const int64_t before = base::unixMillis(std::chrono::system_clock::now());
  auto st = Store::open(dir / "db.sqlite", key.span());
  ASSERT_TRUE(st) << st.error().text();
  const int64_t after = base::unixMillis(std::chrono::system_clock::now());
  Error err = st->tx(Context::background(), [&](Tx& tx) -> Error {
    sqlite3* db = testing::connection(tx);
    EXPECT_EQ(queryInt(db, "SELECT at FROM seen WHERE msg_id='bob:old'"), 1000);
    const int64_t newest = queryInt(db, "SELECT at FROM seen ORDER BY rowid DESC LIMIT 1");
    EXPECT_GE(newest, before / 1000 * 1000);
    EXPECT_LE(newest, after);
    EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM seen WHERE at > " + std::to_string(after)), 0);
    // A week of the server's clock later the keys from before it go, all but the newest.
    EXPECT_TRUE(*tx.markSeen("bob:later", newest + kWeek + 1));
    EXPECT_EQ(*tx.pruneSeen(kWeek, 5000), 2);
    EXPECT_TRUE(*tx.markSeen("bob:old"));
    return Error();
  });
  EXPECT_FALSE(err) << err.text();
}

// A database brought to `version` by the migrations before it, with `rows` written at that version, then opened
// by the current code.
Result<Store> openFromVersion(const std::filesystem::path& path, const base::SecretBytes& key, size_t version,
                              const std::string& rows) {
  sqlite3* db = rawOpen(path, key);
  Error err = sql::exec(db, schema::kBase);
  for (size_t n = 0; n < version && !err; ++n) err = sql::exec(db, schema::kMigrations[n]);
  if (!err) err = sql::exec(db, base::sprintf("PRAGMA user_version=%d;", version) + rows);
  sqlite3_close(db);
  if (err) return err;
  return Store::open(path, key.span());
}

// The group messages that waited in a version-8 database count in their sender's and their group's shares from
// the first unlock after the update on, and their rows go as before.
TEST(StoreOpen, VersionEightWaitingMessagesCountInTheirShares) {
  TempDir dir;
  auto st = openFromVersion(dir / "db.sqlite", testKey(14), 8,
                            "INSERT INTO key_waits(group_id,username,device_id,key_id,iteration,arrived_at,envelope)"
                            "  VALUES"
                            "  ('g-1','bob','d1',1,0,0,x'0102'), ('g-1','bob','d1',1,1,0,x'030405'),"
                            "  ('g-2','bob','d1',2,0,0,x'06'), ('g-2','carol','d1',3,0,0,x'0708');");
  ASSERT_TRUE(st) << st.error().text();
  Error err = st->tx(Context::background(), [](Tx& tx) -> Error {
    sqlite3* db = testing::connection(tx);
    EXPECT_EQ(queryText(db, "SELECT group_concat(name||'='||rows||'/'||bytes, ' ') FROM "
                            "(SELECT * FROM key_waits_count ORDER BY name)"),
              "g:g-1=2/5 g:g-2=2/3 m:g-1/bob=2/5 m:g-2/bob=1/1 m:g-2/carol=1/2 u:bob=3/6 u:carol=1/2");
    EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM key_waits WHERE known=1"), 4);
    EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM key_expiries"), 0) << "no wait has ended unread yet";
    WaitingEnvelope w;
    w.key = SenderKeyRef{"g-3", "bob", "d1", 4};
    w.envelope = base::Bytes{9};
    WaitShares b{{100, 1000}, {3, 1000}, {100, 1000}, {100, 1000}, {}};
    EXPECT_FALSE(*tx.addWaiting(w, b)) << "bob's share holds his earlier three";
    w.key.username = "carol";
    EXPECT_TRUE(*tx.addWaiting(w, b));
    auto bobs = tx.waitingFor(SenderKeyRef{"g-1", "bob", "d1", 1}, 10, 1000);
    EXPECT_EQ(bobs->size(), 2u);
    for (auto& row : *bobs) EXPECT_FALSE(tx.deleteWaiting(row.id));
    EXPECT_EQ(queryText(db, "SELECT group_concat(name||'='||rows||'/'||bytes, ' ') FROM "
                            "(SELECT * FROM key_waits_count ORDER BY name)"),
              "g:g-2=2/3 g:g-3=1/1 m:g-2/bob=1/1 m:g-2/carol=1/2 m:g-3/carol=1/1 u:bob=1/1 u:carol=2/3");
    return Error();
  });
  EXPECT_FALSE(err) << err.text();
}

// The group messages that waited in a version-9 database (their group stored and listing their sender, their
// key stored) can still open after the update: they are read as openable, in their key's order, count in their
// sender's share inside their group, and their rows go as before, leaving no count behind.
TEST(StoreOpen, VersionNineWaitingMessagesStillOpen) {
  TempDir dir;
  auto st = openFromVersion(
      dir / "db.sqlite", testKey(15), 9,
      "INSERT INTO chat_groups VALUES('g-1','G','alice','[\"alice\",\"bob\"]',1,1);"
      "INSERT INTO peer_sender_keys VALUES('g-1','alice','d1',1,x'00',0);"
      "INSERT INTO key_waits(group_id,username,device_id,key_id,iteration,arrived_at,envelope,known)"
      "  VALUES ('g-1','alice','d1',1,1,0,x'0102',1), ('g-1','alice','d1',1,0,0,x'03',1),"
      "  ('g-2','carol','d1',2,0,0,x'0405',0);");
  ASSERT_TRUE(st) << st.error().text();
  Error err = st->tx(Context::background(), [](Tx& tx) -> Error {
    sqlite3* db = testing::connection(tx);
    EXPECT_EQ(queryText(db, "SELECT group_concat(name||'='||rows||'/'||bytes, ' ') FROM "
                            "(SELECT * FROM key_waits_count ORDER BY name)"),
              "?=1/2 g:g-1=2/3 g:g-2=1/2 m:g-1/alice=2/3 m:g-2/carol=1/2 u:alice=2/3 u:carol=1/2");
    const SenderKeyRef alice{"g-1", "alice", "d1", 1};
    EXPECT_EQ(*tx.waitedKeysOpenable(), (std::vector<SenderKeyRef>{alice}));
    auto rows = tx.waitingFor(alice, 10, 1000);
    EXPECT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].iteration, 0u);
    for (auto& row : *rows) EXPECT_FALSE(tx.deleteWaiting(row.id));
    EXPECT_EQ(*tx.dropWaitingOf("g-2", "carol"), 1);
    EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM key_waits_count"), 0);
    EXPECT_TRUE(tx.tracesOf("g-2")->empty());
    return Error();
  });
  EXPECT_FALSE(err) << err.text();
}

// The notes of ended waits in a version-9 database, which kept no count of the messages given up, still let
// their key's chain reach their furthest step, as far as the most messages that could wait: after the update
// each counts that many, and notes made since count one each.
TEST(StoreOpen, VersionNineNotesStillReachTheirFurthestStep) {
  TempDir dir;
  auto key = testKey(15);
  sqlite3* db = rawOpen(dir / "db.sqlite", key);
  ASSERT_FALSE(sql::exec(db, schema::kBase));
  for (size_t n = 0; n < 9; ++n) ASSERT_FALSE(sql::exec(db, schema::kMigrations[n]));
  ASSERT_FALSE(sql::exec(db,
                         "PRAGMA user_version=9;"
                         "INSERT INTO key_expiries(group_id,username,device_id,key_id,iteration,at) VALUES"
                         "  ('g-1','bob','d1',1,2099,5), ('g-1','bob','d1',2,250000,5);"));
  sqlite3_close(db);

  auto st = Store::open(dir / "db.sqlite", key.span());
  ASSERT_TRUE(st) << st.error().text();
  Error err = st->tx(Context::background(), [](Tx& tx) -> Error {
    EXPECT_EQ(*tx.keyExpiry(SenderKeyRef{"g-1", "bob", "d1", 1}), (KeyExpiry{2099, 2100}));
    EXPECT_EQ(*tx.keyExpiry(SenderKeyRef{"g-1", "bob", "d1", 2}), (KeyExpiry{250000, 100000}));
    EXPECT_FALSE(tx.noteKeyExpiry(SenderKeyRef{"g-1", "bob", "d1", 1}, 2200, 6));
    EXPECT_EQ(*tx.keyExpiry(SenderKeyRef{"g-1", "bob", "d1", 1}), (KeyExpiry{2200, 2101}));
    EXPECT_FALSE(tx.noteKeyExpiry(SenderKeyRef{"g-1", "bob", "d1", 3}, 7, 6));
    EXPECT_EQ(*tx.keyExpiry(SenderKeyRef{"g-1", "bob", "d1", 3}), (KeyExpiry{7, 1}));
    return Error();
  });
  EXPECT_FALSE(err) << err.text();
}

// A database at version 3 (before the search index) with `count` messages whose rowids have gaps: twice as
// many inserted, every other one deleted.
void writeVersionThreeDatabase(const std::filesystem::path& path, const base::SecretBytes& key, int count) {
  sqlite3* db = rawOpen(path, key);
  ASSERT_FALSE(sql::exec(db, schema::kBase));
  for (size_t n = 0; n < 3; ++n) ASSERT_FALSE(sql::exec(db, schema::kMigrations[n]));
  ASSERT_FALSE(sql::exec(
      db, base::sprintf("PRAGMA user_version=3;"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%d) "
                        "INSERT INTO messages(msg_id,conv_id,sender_user,sender_device,sent_ts,body,mine,"
                        "undecryptable,label) SELECT 'm'||i,'bob','bob','d1',i,'Nachricht Nummer '||i||' ÜBER',0,0,"
                        "CASE WHEN i%%3=0 THEN 'Datei'||i||'.PDF' ELSE '' END FROM n WHERE i<=%d;"
                        "DELETE FROM messages WHERE rowid%%2=0;",
                        2 * count, 2 * count)));
  sqlite3_close(db);
}

// Every (trigram, message, column, offset) of the search index, in order.
std::string indexContents(Tx& tx) {
  sqlite3* db = testing::connection(tx);
  EXPECT_FALSE(sql::exec(db, "CREATE VIRTUAL TABLE IF NOT EXISTS temp.terms USING fts5vocab(main, message_search, instance)"));
  return queryText(db,
                   "SELECT group_concat(term||'/'||doc||'/'||col||'/'||offset, ' ') FROM "
                   "(SELECT * FROM temp.terms ORDER BY term, doc, col, offset)");
}

// The messages already stored are indexed a batch at a time; when that takes more than one batch, each batch
// is reported, and the index is the same as one built in a single batch.
TEST(StoreOpen, IndexingStoredMessagesReportsEachBatch) {
  using Reports = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    int messages;
    uint64_t batch;
    Reports reports;
  };
  const Case cases[] = {
      {10, 3, {{3, 10}, {6, 10}, {9, 10}, {10, 10}}},
      {10, 5, {{5, 10}, {10, 10}}},
      {10, 10, {}},  // one batch: nothing worth showing
      {10, 0, {{1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}, {6, 10}, {7, 10}, {8, 10}, {9, 10}, {10, 10}}},
      {0, 3, {}},
  };
  const auto key = testKey(5);
  std::string oneBatch;
  {
    TempDir dir;
    writeVersionThreeDatabase(dir / "db.sqlite", key, 10);
    auto st = Store::open(dir / "db.sqlite", key.span(), OpenMode::Existing);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_FALSE(st->tx(Context::background(), [&](Tx& tx) -> Error {
      oneBatch = indexContents(tx);
      return Error();
    }));
  }
  EXPECT_NE(oneBatch.find("ber/"), std::string::npos) << oneBatch;  // folded: "über"
  for (const Case& c : cases) {
    SCOPED_TRACE(base::sprintf("%d messages, batch %d", c.messages, c.batch));
    TempDir dir;
    writeVersionThreeDatabase(dir / "db.sqlite", key, c.messages);
    Reports reports;
    IndexProgress progress{.report = [&](uint64_t done, uint64_t total) { reports.emplace_back(done, total); },
                           .batch = c.batch};
    auto st = Store::open(dir / "db.sqlite", key.span(), OpenMode::Existing, progress);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(reports, c.reports);
    ASSERT_FALSE(st->tx(Context::background(), [&](Tx& tx) -> Error {
      EXPECT_EQ(indexContents(tx), c.messages == 10 ? oneBatch : "");
      return Error();
    }));
  }
}

// Each migration commits on its own: a failure in the second leaves the first applied, and the next open
// resumes from there.
TEST(StoreOpen, FailedMigrationKeepsEarlierOnes) {
  TempDir dir;
  auto key = testKey(3);
  sqlite3* db = rawOpen(dir / "db.sqlite", key);
  ASSERT_FALSE(sql::exec(db, schema::kBase));
  ASSERT_FALSE(sql::exec(db, "CREATE TABLE revoked (x)"));  // migration 2 will collide with it
  sqlite3_close(db);

  auto st = Store::open(dir / "db.sqlite", key.span());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "store: migrate: to v2: table revoked already exists");
  EXPECT_EQ(openHandles(dir / "db.sqlite"), 0);

  db = rawOpen(dir / "db.sqlite", key);
  EXPECT_EQ(queryInt(db, "PRAGMA user_version"), 1);
  ASSERT_FALSE(sql::exec(db, "DROP TABLE revoked"));
  sqlite3_close(db);
  auto again = Store::open(dir / "db.sqlite", key.span());
  ASSERT_TRUE(again) << again.error().text();
}

TEST(StoreOpen, KeyOfWrongLengthTouchesNothing) {
  TempDir dir;
  for (size_t n : {0, 31, 33}) {
    base::SecretBytes key(n);
    auto st = Store::open(dir / "db.sqlite", key.span());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrKeySize));
    EXPECT_EQ(st.error().text(), "store: db key must be 32 bytes");
    EXPECT_FALSE(std::filesystem::exists(dir / "db.sqlite"));
  }
}

TEST(StoreOpen, WrongKeyFailsAndLeavesNothingOpen) {
  TempDir dir;
  {
    auto st = Store::open(dir / "db.sqlite", testKey(4).span());
    ASSERT_TRUE(st) << st.error().text();
  }
  auto st = Store::open(dir / "db.sqlite", testKey(5).span());
  ASSERT_FALSE(st);
  // The first statement that reads the file names itself.
  EXPECT_EQ(st.error().text().rfind("store: PRAGMA ", 0), 0u) << st.error().text();
  EXPECT_NE(st.error().text().find(" (wrong key?): file is not a database"), std::string::npos) << st.error().text();
  EXPECT_EQ(openHandles(dir / "db.sqlite"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "db.sqlite-journal"));
}

TEST(StoreOpen, FileIsNotReadableAsPlainSQLite) {
  TempDir dir;
  const std::string marker = "plain-text-marker-7f3a";
  {
    auto st = Store::open(dir / "db.sqlite", testKey(6).span());
    ASSERT_TRUE(st);
    ASSERT_FALSE(st->tx(Context::background(), [&](Tx& tx) { return tx.putKV(marker, base::bytesOf(marker)); }));
  }
  std::string raw = fileBytes(dir / "db.sqlite");
  ASSERT_GE(raw.size(), 4096u);
  EXPECT_EQ(raw.size() % 4096, 0u);
  EXPECT_NE(raw.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(raw.find(marker), std::string::npos);
  EXPECT_EQ(raw.find("CREATE TABLE"), std::string::npos);

  auto plain = testing::openUnencrypted(dir / "db.sqlite");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().text().find("file is not a database"), std::string::npos) << plain.error().text();
}

// Another SQLite in the same process could clash with SQLCipher's symbols: none is loaded, and the functions
// called are those of the build whose header the store was compiled against.
TEST(StoreOpen, NoOtherSQLiteIsLinked) {
  std::string maps = fileBytes("/proc/self/maps");
  EXPECT_EQ(maps.find("libsqlite3"), std::string::npos);
  EXPECT_EQ(maps.find("libsqlcipher"), std::string::npos);  // linked statically, not loaded
  EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
  EXPECT_STREQ(sqlite3_sourceid(), SQLITE_SOURCE_ID);
}

// What the store decrypted is gone from the process once it is closed (as at a lock): SQLite's page cache,
// statements and sorters are wiped as SQLite frees them. While open, the scan does find the text, which shows
// that it looks where the pages are.
TEST(StoreMemory, ClosingLeavesNoTextOrAttachmentReadable) {
  using base::testing::Needle;
  using base::testing::occurrencesInMemory;
  constexpr uint64_t kAttachmentSeed = 2;
  constexpr size_t kAttachmentSize = 20000;
  const Needle text = Needle::letters(1, 64);
  const Needle attachment = Needle::bytes(kAttachmentSeed, 0, kAttachmentSize);
  const Needle attachmentSlice = Needle::bytes(kAttachmentSeed, 9000, 64);  // inside one page

  TempDir dir;
  auto st = Store::open(dir / "db.sqlite", testKey(11).span());
  ASSERT_TRUE(st) << st.error().text();
  Error err = st->tx(Context::background(), [&](Tx& tx) -> Error {
    Conversation c;
    c.id = "alice";
    c.title = "alice";
    if (Error e = tx.upsertConversation(c)) return e;
    Message m;
    m.id = "m1";
    m.convId = "alice";
    m.senderUser = "alice";
    m.sentTs = 1000;
    m.body.resize(text.size());
    text.fill(m.body.data());
    auto inserted = tx.insertMessage(m);
    base::secureZero(m.body);
    if (!inserted) return inserted.error();
    base::Bytes data(attachment.size());
    attachment.fill(data.data());
    Error put = tx.putAttachmentData("m1", data);
    base::secureZero(data.data(), data.size());
    return put;
  });
  ASSERT_FALSE(err) << err.text();

  // Read back every way a person reads: the list, a search, the attachment.
  err = st->tx(Context::background(), [&](Tx& tx) -> Error {
    auto listed = tx.listMessages("alice", 0, "", 10);
    if (!listed) return listed.error();
    EXPECT_EQ(listed->size(), 1u);
    for (auto& m : *listed) {
      EXPECT_TRUE(text.equals(m.body.data(), m.body.size()));
      base::secureZero(m.body);
    }
    std::string whole(text.size(), '\0');
    text.fill(whole.data());
    std::string query = whole.substr(10, 12);
    base::secureZero(whole);
    auto found = tx.searchMessages("alice", query, 10);
    base::secureZero(query);
    if (!found) return found.error();
    EXPECT_EQ(found->size(), 1u);
    for (auto& m : *found) base::secureZero(m.body);
    auto data = tx.attachmentData("m1");
    if (!data) return data.error();
    EXPECT_TRUE(attachment.equals(data->data(), data->size()));
    base::secureZero(data->data(), data->size());
    return Error();
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_GE(occurrencesInMemory(text), 1u) << "the scan does not see the open store's pages";

  EXPECT_FALSE(st->close());
  EXPECT_EQ(occurrencesInMemory(text), 0u);
  EXPECT_EQ(occurrencesInMemory(attachmentSlice), 0u);
}

class StoreTx : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = Store::open(dir_ / "db.sqlite", testKey(7).span());
    ASSERT_TRUE(st) << st.error().text();
    store_ = std::make_unique<Store>(std::move(*st));
  }

  bool hasKey(const std::string& k) {
    bool found = false;
    Error err = store_->tx(Context::background(), [&](Tx& tx) -> Error {
      auto v = tx.getKV(k);
      found = static_cast<bool>(v);
      return v || v.error().is(ErrNotFound) ? Error() : v.error();
    });
    EXPECT_FALSE(err) << err.text();
    return found;
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

inline constexpr base::Sentinel ErrTestAbort{"test: abort"};

TEST_F(StoreTx, FunctionErrorRollsBackAndIsReturnedUnchanged) {
  Error err = store_->tx(Context::background(), [](Tx& tx) -> Error {
    if (Error e = tx.putKV("a", base::bytesOf("1"))) return e;
    return base::errorf("wrapped: %w", Error(ErrTestAbort));
  });
  EXPECT_TRUE(err.is(ErrTestAbort));
  EXPECT_EQ(err.text(), "wrapped: test: abort");
  EXPECT_FALSE(hasKey("a"));
}

TEST_F(StoreTx, ExceptionRollsBackAndPropagates) {
  EXPECT_THROW(store_->tx(Context::background(),
                          [](Tx& tx) -> Error {
                            if (Error e = tx.putKV("a", base::bytesOf("1"))) return e;
                            throw std::runtime_error("fault");
                          }),
               std::runtime_error);
  EXPECT_FALSE(hasKey("a"));
  EXPECT_FALSE(store_->tx(Context::background(), [](Tx& tx) { return tx.putKV("b", base::bytesOf("2")); }));
  EXPECT_TRUE(hasKey("b"));
}

TEST_F(StoreTx, FailedCommitIsReturnedAndTheStoreStaysUsable) {
  Error err = store_->tx(Context::background(), [](Tx& tx) -> Error {
    // Ending the transaction behind the store's back makes its own commit fail.
    return sql::exec(testing::connection(tx), "COMMIT");
  });
  EXPECT_EQ(err.text(), "cannot commit - no transaction is active");
  EXPECT_FALSE(store_->tx(Context::background(), [](Tx& tx) { return tx.putKV("b", base::bytesOf("2")); }));
  EXPECT_TRUE(hasKey("b"));
}

TEST_F(StoreTx, EndedContextRunsNothing) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  bool ran = false;
  Error err = store_->tx(ctx, [&](Tx&) {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(err.is(base::ErrCanceled));
  EXPECT_FALSE(ran);
}

TEST_F(StoreTx, ContextEndingMidTransactionFailsLaterStatementsAndRollsBack) {
  Context ctx = Context::background().withCancel();
  Error later;
  Error err = store_->tx(ctx, [&](Tx& tx) -> Error {
    if (Error e = tx.putKV("a", base::bytesOf("1"))) return e;
    ctx.cancel();
    later = tx.putKV("b", base::bytesOf("2"));
    return Error();  // a careless caller that ignores the failure still commits nothing
  });
  EXPECT_TRUE(later.is(base::ErrCanceled));
  EXPECT_TRUE(err.is(base::ErrCanceled));
  EXPECT_FALSE(hasKey("a"));
  EXPECT_FALSE(hasKey("b"));
}

TEST_F(StoreTx, TransactionsRunOneAfterAnother) {
  std::atomic<bool> firstInside{false}, secondCalling{false}, firstDone{false}, overlap{false};
  std::thread first([&] {
    Error err = store_->tx(Context::background(), [&](Tx& tx) -> Error {
      firstInside = true;
      while (!secondCalling) std::this_thread::yield();
      // Give a faulty lock the chance to let the second transaction in.
      std::this_thread::sleep_for(50ms);
      firstDone = true;
      return tx.putKV("first", base::bytesOf("1"));
    });
    EXPECT_FALSE(err) << err.text();
  });
  while (!firstInside) std::this_thread::yield();

  // A caller whose deadline passes while waiting gives up without running.
  bool ran = false;
  Error late = store_->tx(Context::background().withTimeout(10ms), [&](Tx&) {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(late.is(base::ErrDeadlineExceeded));
  EXPECT_FALSE(ran);

  secondCalling = true;
  Error err = store_->tx(Context::background(), [&](Tx& tx) -> Error {
    if (!firstDone) overlap = true;
    auto v = tx.getKV("first");  // the first transaction has committed
    return v ? Error() : v.error();
  });
  first.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(overlap);
}

TEST_F(StoreTx, FailedPartIsUndoneAloneAndTheRestCommits) {
  Error partErr;
  Error err = store_->tx(Context::background(), [&](Tx& tx) -> Error {
    if (Error e = tx.putKV("before", base::bytesOf("1"))) return e;
    partErr = tx.part([&]() -> Error {
      if (Error e = tx.putKV("inside", base::bytesOf("2"))) return e;
      return ErrTestAbort;
    });
    if (Error e = tx.part([&] { return tx.putKV("kept", base::bytesOf("3")); })) return e;
    return tx.putKV("after", base::bytesOf("4"));
  });
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(partErr.is(ErrTestAbort));
  EXPECT_TRUE(hasKey("before"));
  EXPECT_FALSE(hasKey("inside"));
  EXPECT_TRUE(hasKey("kept"));
  EXPECT_TRUE(hasKey("after"));
}

// How often the connection's compiled statement of a text containing `fragment` has run; 0 when none is kept.
int runsOf(Tx& tx, std::string_view fragment) {
  sqlite3* db = testing::connection(tx);
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
    if (std::string_view(sqlite3_sql(s)).find(fragment) != std::string_view::npos) {
      return sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 0);
    }
  }
  return 0;
}

TEST_F(StoreTx, StatementsAreCompiledOnceAndServeEveryLaterTransaction) {
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(hasKey("absent"));
  int runs = 0;
  Error err = store_->tx(Context::background(), [&](Tx& tx) -> Error {
    runs = runsOf(tx, "FROM kv");
    return Error();
  });
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(runs, 3);
  // Kept statements hold no file open once the store closes (ClosedStoreRefusesTransactions checks the rest).
  EXPECT_FALSE(store_->close());
  EXPECT_EQ(openHandles(dir_ / "db.sqlite"), 0);
}

TEST_F(StoreTx, ClosedStoreRefusesTransactions) {
  EXPECT_FALSE(store_->close());
  Error err = store_->tx(Context::background(), [](Tx&) { return Error(); });
  EXPECT_TRUE(err.is(ErrClosed));
  EXPECT_EQ(openHandles(dir_ / "db.sqlite"), 0);
}

}  // namespace
}  // namespace quorl::store
