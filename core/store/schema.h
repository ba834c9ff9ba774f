#pragma once
// The database schema: the base tables (run at every open, all "IF NOT EXISTS") and the numbered migrations,
// each applied exactly once under PRAGMA user_version.

#include <array>
#include <string_view>

namespace quorl::store::schema {

inline constexpr std::string_view kBase = R"sql(
CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS spks (spk_id INTEGER PRIMARY KEY, priv BLOB NOT NULL, pub BLOB NOT NULL,
  sig BLOB NOT NULL, created_at INTEGER NOT NULL, retired_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS opks (opk_id INTEGER PRIMARY KEY, priv BLOB NOT NULL, pub BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS pinned (username TEXT PRIMARY KEY, ik_sign_pub BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS peer_devices (username TEXT NOT NULL, device_id TEXT NOT NULL, record BLOB NOT NULL,
  PRIMARY KEY (username, device_id));
CREATE TABLE IF NOT EXISTS sessions (username TEXT NOT NULL, device_id TEXT NOT NULL, slot INTEGER NOT NULL,
  state BLOB NOT NULL, base_key BLOB, pending BLOB, PRIMARY KEY (username, device_id, slot));
CREATE TABLE IF NOT EXISTS own_sender_keys (group_id TEXT PRIMARY KEY, state BLOB NOT NULL,
  distributed_to TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS peer_sender_keys (group_id TEXT NOT NULL, username TEXT NOT NULL,
  device_id TEXT NOT NULL, key_id INTEGER NOT NULL, state BLOB NOT NULL, created_at INTEGER NOT NULL,
  PRIMARY KEY (group_id, username, device_id, key_id));
CREATE TABLE IF NOT EXISTS chat_groups (group_id TEXT PRIMARY KEY, name TEXT NOT NULL, creator TEXT NOT NULL,
  members TEXT NOT NULL, version INTEGER NOT NULL, active INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS conversations (conv_id TEXT PRIMARY KEY, kind INTEGER NOT NULL, title TEXT NOT NULL,
  last_text TEXT NOT NULL DEFAULT '', last_ts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS messages (msg_id TEXT PRIMARY KEY, conv_id TEXT NOT NULL, sender_user TEXT NOT NULL,
  sender_device TEXT NOT NULL, sent_ts INTEGER NOT NULL, body TEXT NOT NULL, mine INTEGER NOT NULL,
  undecryptable INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS messages_conv_ts ON messages (conv_id, sent_ts);
CREATE INDEX IF NOT EXISTS messages_ts ON messages (sent_ts, msg_id);
CREATE TABLE IF NOT EXISTS outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, payload BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS seen (msg_id TEXT PRIMARY KEY);
)sql";

// The search index: trigrams of every message's folded text and label (fold_for_search, the one folding of
// search), so that a search text of three or more characters is found without reading every message. It
// holds no copy of the text: the messages table is its content, and the triggers keep it in step with every
// insert, change and delete, handing it the folded text to add or to remove. With secure-delete on, a delete
// takes the message's trigrams out of the index itself rather than recording them again as deleted, so
// nothing of a deleted or revoked message stays behind. Trigrams are taken case-sensitively from text that
// is already folded, so the index and a plain scan mean the same. Existing messages are indexed once, in the
// migration that creates it, a batch at a time (kIndexBatch).
inline constexpr std::string_view kSearchIndex = R"sql(
CREATE VIRTUAL TABLE message_search USING fts5(body, label, content='messages',
  tokenize='trigram case_sensitive 1', columnsize=0);
INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 1);
CREATE TRIGGER message_search_insert AFTER INSERT ON messages BEGIN
  INSERT INTO message_search(rowid, body, label)
    VALUES (new.rowid, fold_for_search(new.body), fold_for_search(new.label));
END;
CREATE TRIGGER message_search_delete AFTER DELETE ON messages BEGIN
  INSERT INTO message_search(message_search, rowid, body, label)
    VALUES ('delete', old.rowid, fold_for_search(old.body), fold_for_search(old.label));
END;
CREATE TRIGGER message_search_update AFTER UPDATE OF body, label ON messages BEGIN
  INSERT INTO message_search(message_search, rowid, body, label)
    VALUES ('delete', old.rowid, fold_for_search(old.body), fold_for_search(old.label));
  INSERT INTO message_search(rowid, body, label)
    VALUES (new.rowid, fold_for_search(new.body), fold_for_search(new.label));
END;
)sql";

// The indexing of the messages already stored, a batch at a time: the end of the next batch of ?2 messages
// after rowid ?1 (its last rowid and its size), and the indexing of the messages with rowids in (?1, ?2].
inline constexpr std::string_view kIndexBatchEnd =
    "SELECT MAX(rowid), COUNT(*) FROM (SELECT rowid FROM messages WHERE rowid > ?1 ORDER BY rowid LIMIT ?2)";
inline constexpr std::string_view kIndexBatch =
    "INSERT INTO message_search(rowid, body, label) SELECT rowid, fold_for_search(body), fold_for_search(label) "
    "FROM messages WHERE rowid > ?1 AND rowid <= ?2";

// The replay guard keeps its keys for a horizon of server time (Tx::pruneSeen) instead of for ever: each key
// notes the guard's clock when it was recorded, and rows go in the order they came (rowids only rise, the
// oldest rows being the ones removed), so the clock never falls from one row to the next. Of the keys kept
// before, the newest ones stay, clock 0, as the newest keys always do (kSeenKept in messages.cpp); the rest
// go with the old table, whose pages secure-delete overwrites.
inline constexpr std::string_view kBoundedReplayGuard = R"sql(
CREATE TABLE seen_bounded (msg_id TEXT PRIMARY KEY, at INTEGER NOT NULL DEFAULT 0);
INSERT INTO seen_bounded(msg_id)
  SELECT msg_id FROM (SELECT rowid AS r, msg_id FROM seen ORDER BY rowid DESC LIMIT 10000) ORDER BY r;
DROP TABLE seen;
ALTER TABLE seen_bounded RENAME TO seen;
)sql";

// Before the engine bounded the server times it notes, one envelope stamped far in the future set the guard's
// clock there for good: the guard forgot every older key at once, and nothing noted later ever grew old enough
// to go. Times past this first unlock's are brought back to it; the clock still never falls from row to row.
inline constexpr std::string_view kReplayGuardClock = R"sql(
UPDATE seen SET at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
  WHERE at > CAST(strftime('%s', 'now') AS INTEGER) * 1000;
)sql";

// Group messages that came before their sender key wait for it here rather than at the server, so that they
// can be acknowledged at once. The key index serves the opening of one key's messages in its chain's order,
// the arrival index their expiry. The one row of key_waits_size, kept by the triggers in the same
// transaction, holds the table's rows and bytes, so that its bounds are checked without counting it.
inline constexpr std::string_view kKeyWaits = R"sql(
CREATE TABLE key_waits (id INTEGER PRIMARY KEY, group_id TEXT NOT NULL, username TEXT NOT NULL,
  device_id TEXT NOT NULL, key_id INTEGER NOT NULL, iteration INTEGER NOT NULL, arrived_at INTEGER NOT NULL,
  envelope BLOB NOT NULL);
CREATE INDEX key_waits_key ON key_waits (group_id, username, device_id, key_id, iteration);
CREATE INDEX key_waits_arrived ON key_waits (arrived_at);
CREATE TABLE key_waits_size (one INTEGER PRIMARY KEY CHECK (one = 1), rows INTEGER NOT NULL,
  bytes INTEGER NOT NULL);
INSERT INTO key_waits_size VALUES (1, 0, 0);
CREATE TRIGGER key_waits_added AFTER INSERT ON key_waits BEGIN
  UPDATE key_waits_size SET rows = rows + 1, bytes = bytes + length(new.envelope);
END;
CREATE TRIGGER key_waits_removed AFTER DELETE ON key_waits BEGIN
  UPDATE key_waits_size SET rows = rows - 1, bytes = bytes - length(old.envelope);
END;
)sql";

// Each sender and each group may hold only a share of the table (counted in key_waits_count, kept by these
// triggers in the same transaction), so that no one fills it for everyone else. Messages of a group that was
// not stored when they came (`known` 0) also count in one share of their own ('?'). The rows already waiting
// count as known.
//
// key_expiries notes, for each sender key whose waiting messages were given up unread at the end of their
// wait, the furthest step of its chain so given up (`iteration`) and when (`at`, Unix ms): the key's later
// messages may lie that much further ahead of its chain, which never moved past those. A few rows per sender
// (the sender index keeps the trimming cheap); the time index serves the pruning.
inline constexpr std::string_view kKeyWaitShares = R"sql(
ALTER TABLE key_waits ADD COLUMN known INTEGER NOT NULL DEFAULT 1;
CREATE TABLE key_waits_count (name TEXT PRIMARY KEY, rows INTEGER NOT NULL, bytes INTEGER NOT NULL);
INSERT INTO key_waits_count(name, rows, bytes)
  SELECT 'u:' || username, COUNT(*), SUM(length(envelope)) FROM key_waits GROUP BY username;
INSERT INTO key_waits_count(name, rows, bytes)
  SELECT 'g:' || group_id, COUNT(*), SUM(length(envelope)) FROM key_waits GROUP BY group_id;
CREATE TRIGGER key_waits_counted AFTER INSERT ON key_waits BEGIN
  INSERT INTO key_waits_count(name, rows, bytes)
    VALUES ('u:' || new.username, 1, length(new.envelope)), ('g:' || new.group_id, 1, length(new.envelope))
    ON CONFLICT(name) DO UPDATE SET rows = rows + 1, bytes = bytes + excluded.bytes;
  INSERT INTO key_waits_count(name, rows, bytes) SELECT '?', 1, length(new.envelope) WHERE new.known = 0
    ON CONFLICT(name) DO UPDATE SET rows = rows + 1, bytes = bytes + excluded.bytes;
END;
CREATE TRIGGER key_waits_uncounted AFTER DELETE ON key_waits BEGIN
  UPDATE key_waits_count SET rows = rows - 1, bytes = bytes - length(old.envelope)
    WHERE name IN ('u:' || old.username, 'g:' || old.group_id) OR (name = '?' AND old.known = 0);
  DELETE FROM key_waits_count WHERE rows <= 0 AND name IN ('u:' || old.username, 'g:' || old.group_id, '?');
END;
CREATE TABLE key_expiries (group_id TEXT NOT NULL, username TEXT NOT NULL, device_id TEXT NOT NULL,
  key_id INTEGER NOT NULL, iteration INTEGER NOT NULL, at INTEGER NOT NULL,
  PRIMARY KEY (group_id, username, device_id, key_id));
CREATE INDEX key_expiries_sender ON key_expiries (username, at);
CREATE INDEX key_expiries_at ON key_expiries (at);
)sql";

// Each note of an ended wait also counts the messages of its key given up unread (`given_up`) whose steps the
// chain has not yet been let past: the chain may walk that many steps further than usual, but never further
// than the note's furthest step, so that what a key costs to open stays within what this device gave up of it.
// A note kept from before the counts lets the chain reach its furthest step as it did then, within the most
// messages that could wait (100,000).
inline constexpr std::string_view kKeyExpiryCounts = R"sql(
ALTER TABLE key_expiries ADD COLUMN given_up INTEGER NOT NULL DEFAULT 0;
UPDATE key_expiries SET given_up = MIN(iteration + 1, 100000);
)sql";

// Two more things wait with a group message. Each sender's rows in each group are counted too ('m:' group '/'
// sender), so that a sender holding few rows there still finds room when others filled the group's share (a
// reserve inside it). And a message given up unread while its group was not stored leaves a slim trace
// (key_wait_traces: no content, no key), from which a placeholder is made once the group is stored; traces are
// counted per sender (key_wait_traces_count) to bound them, the time index serves their pruning.
inline constexpr std::string_view kWaitDependencies = R"sql(
INSERT INTO key_waits_count(name, rows, bytes)
  SELECT 'm:' || group_id || '/' || username, COUNT(*), SUM(length(envelope)) FROM key_waits
  GROUP BY group_id, username;
DROP TRIGGER key_waits_counted;
DROP TRIGGER key_waits_uncounted;
CREATE TRIGGER key_waits_counted AFTER INSERT ON key_waits BEGIN
  INSERT INTO key_waits_count(name, rows, bytes)
    VALUES ('u:' || new.username, 1, length(new.envelope)), ('g:' || new.group_id, 1, length(new.envelope)),
      ('m:' || new.group_id || '/' || new.username, 1, length(new.envelope))
    ON CONFLICT(name) DO UPDATE SET rows = rows + 1, bytes = bytes + excluded.bytes;
  INSERT INTO key_waits_count(name, rows, bytes) SELECT '?', 1, length(new.envelope) WHERE new.known = 0
    ON CONFLICT(name) DO UPDATE SET rows = rows + 1, bytes = bytes + excluded.bytes;
END;
CREATE TRIGGER key_waits_uncounted AFTER DELETE ON key_waits BEGIN
  UPDATE key_waits_count SET rows = rows - 1, bytes = bytes - length(old.envelope)
    WHERE name IN ('u:' || old.username, 'g:' || old.group_id, 'm:' || old.group_id || '/' || old.username)
      OR (name = '?' AND old.known = 0);
  DELETE FROM key_waits_count WHERE rows <= 0
    AND name IN ('u:' || old.username, 'g:' || old.group_id, 'm:' || old.group_id || '/' || old.username, '?');
END;
CREATE TABLE key_wait_traces (id INTEGER PRIMARY KEY, group_id TEXT NOT NULL, msg_id TEXT NOT NULL,
  username TEXT NOT NULL, device_id TEXT NOT NULL, server_ts INTEGER NOT NULL, at INTEGER NOT NULL);
CREATE INDEX key_wait_traces_group ON key_wait_traces (group_id, id);
CREATE INDEX key_wait_traces_at ON key_wait_traces (at);
CREATE TABLE key_wait_traces_count (username TEXT PRIMARY KEY, rows INTEGER NOT NULL);
CREATE TRIGGER key_wait_traces_counted AFTER INSERT ON key_wait_traces BEGIN
  INSERT INTO key_wait_traces_count(username, rows) VALUES (new.username, 1)
    ON CONFLICT(username) DO UPDATE SET rows = rows + 1;
END;
CREATE TRIGGER key_wait_traces_uncounted AFTER DELETE ON key_wait_traces BEGIN
  UPDATE key_wait_traces_count SET rows = rows - 1 WHERE username = old.username;
  DELETE FROM key_wait_traces_count WHERE username = old.username AND rows <= 0;
END;
)sql";

// Migration n (1-based) brings user_version from n-1 to n. They create tables without "IF NOT EXISTS":
// the version guards them.
inline constexpr auto kMigrations = std::to_array<std::string_view>({
    R"sql(
ALTER TABLE messages ADD COLUMN kind INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN extra BLOB;
ALTER TABLE messages ADD COLUMN label TEXT NOT NULL DEFAULT '';
ALTER TABLE messages ADD COLUMN status INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN att_failed INTEGER NOT NULL DEFAULT 0;
UPDATE messages SET status=2 WHERE mine=1;
ALTER TABLE conversations ADD COLUMN unread INTEGER NOT NULL DEFAULT 0;
ALTER TABLE conversations ADD COLUMN read_ts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE conversations ADD COLUMN last_kind INTEGER NOT NULL DEFAULT 0;
ALTER TABLE conversations ADD COLUMN last_mine INTEGER NOT NULL DEFAULT 0;
ALTER TABLE conversations ADD COLUMN last_sender TEXT NOT NULL DEFAULT '';
ALTER TABLE conversations ADD COLUMN last_msg_id TEXT NOT NULL DEFAULT '';
UPDATE conversations SET read_ts=last_ts;
CREATE TABLE attachments (msg_id TEXT PRIMARY KEY, data BLOB NOT NULL);
CREATE TABLE profiles (username TEXT PRIMARY KEY, avatar BLOB NOT NULL, version INTEGER NOT NULL);
CREATE TABLE profile_sent (username TEXT PRIMARY KEY, version INTEGER NOT NULL);
)sql",
    R"sql(
CREATE TABLE revoked (msg_id TEXT PRIMARY KEY, sender_user TEXT NOT NULL);
)sql",
    R"sql(
CREATE TABLE revoked_devices (username TEXT NOT NULL, device_id TEXT NOT NULL, PRIMARY KEY(username,device_id));
)sql",
    kSearchIndex,  // then the messages already stored are indexed (kSearchIndexVersion)
    // Read marks follow the server's clock, not each sender's. Messages stored before it keep their send time
    // as their server time, which is what the read marks stored with them were compared with.
    R"sql(
ALTER TABLE messages ADD COLUMN server_ts INTEGER NOT NULL DEFAULT 0;
UPDATE messages SET server_ts=sent_ts WHERE mine=0;
CREATE INDEX messages_conv_server_ts ON messages (conv_id, server_ts);
)sql",
    kBoundedReplayGuard,
    kReplayGuardClock,
    kKeyWaits,
    kKeyWaitShares,
    kKeyExpiryCounts,
    kWaitDependencies,
});

// The migration after which the messages already stored are indexed, in the same transaction.
inline constexpr int kSearchIndexVersion = 4;

}  // namespace quorl::store::schema
