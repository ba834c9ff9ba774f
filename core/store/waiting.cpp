// Operations on the table of group messages that wait for their sender key (key_waits, see schema.h).

#include "core/store/sql.h"
#include "core/store/store.h"

namespace quorl::store {

namespace {

using sql::Stmt;

// The column order is the one collectWaiting reads by index, 0 to 7, so both must change together.
// The alias w is what the QUORL_KEY_STORED and QUORL_GROUP_READY conditions refer to, and the
// trailing space lets callers append their WHERE.
constexpr std::string_view kWaitingColumns =
    "SELECT id,group_id,username,device_id,key_id,iteration,arrived_at,envelope FROM key_waits w ";
// Whether the key that the waiting message `w` needs is stored.
#define QUORL_KEY_STORED                                                                           \
  "EXISTS(SELECT 1 FROM peer_sender_keys k WHERE k.group_id=w.group_id AND k.username=w.username " \
  "AND k.device_id=w.device_id AND k.key_id=w.key_id)"

// Whether the group of the waiting message `w` is stored, active and lists its sender (members are a JSON
// array).
#define QUORL_GROUP_READY                                                                     \
  "EXISTS(SELECT 1 FROM chat_groups c WHERE c.group_id=w.group_id AND c.active=1 AND EXISTS(" \
  "SELECT 1 FROM json_each(CASE WHEN json_valid(c.members) THEN c.members ELSE '[]' END) m "  \
  "WHERE m.value=w.username))"

// One sender key's rows, in key_waits and key_expiries alike: the four columns that name it, bound by bindKey.
#define QUORL_KEY_MATCH "group_id=? AND username=? AND device_id=? AND key_id=?"

// Binds the next four parameters in the order of QUORL_KEY_MATCH. Where a statement has other
// parameters, callers must bind those before or after this call, as they stand in the SQL. Returns
// the statement so that binding can go on.
Stmt& bindKey(Stmt& s, const SenderKeyRef& key) {
  return s.bind(key.groupId).bind(key.username).bind(key.deviceId).bind(int64_t{key.keyId});
}

// Reads rows of a kWaitingColumns query until they end or their envelopes reach maxBytes. The
// total is tested before each step, so the row that crosses the bound is still returned: with
// maxBytes 1000 and envelopes of 600 bytes the result has two, 1200 bytes in all. One oversized
// envelope therefore still gets through, while a maxBytes of 0 returns nothing. The result does
// not say whether rows were left.
Result<std::vector<WaitingEnvelope>> collectWaiting(Stmt& s, int64_t maxBytes) {
  std::vector<WaitingEnvelope> out;
  for (int64_t bytes = 0; bytes < maxBytes;) {
    auto row = s.step();
    // A failed step discards the rows read so far; callers get all of a batch or an error.
    if (!row) return row.error();
    if (!*row) return out;
    WaitingEnvelope w;
    w.id = s.colInt(0);
    w.key.groupId = s.colText(1);
    w.key.username = s.colText(2);
    w.key.deviceId = s.colText(3);
    w.key.keyId = static_cast<uint32_t>(s.colInt(4));
    w.iteration = static_cast<uint32_t>(s.colInt(5));
    w.arrivedMs = s.colInt(6);
    w.envelope = s.colBlob(7);
    bytes += static_cast<int64_t>(w.envelope.size());
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

// Stores a message if it fits every bound, and returns false, not an error, if it does not. Check
// and insert are one statement: the SELECT yields its single row only when the total, the sender's
// share ('u:') and the group's share ('g:') have room, and for an unknown group the share of all
// unknown groups ('?') too. If key_waits_size had no row, nothing would be inserted.
Result<bool> Tx::addWaiting(const WaitingEnvelope& w, const WaitShares& bounds) {
  // A full group share still admits a sender whose own rows in that group ('m:') are within the
  // reserve. With group.rows 100 and reserve.rows 5, a group at 100 rows takes a message from a
  // sender with 4 there, but not from one with 5. The other bounds still hold for it. The tests on
  // length(?7) and on limits above 0 stand outside NOT EXISTS, because a share that has no row yet
  // would otherwise pass any size.
  Stmt s(db_, ctx_);
  // A share without a counted row is empty.
  if (Error e = s.prepare(
          "INSERT INTO key_waits(group_id,username,device_id,key_id,iteration,arrived_at,envelope,known) "
          "SELECT ?1,?2,?3,?4,?5,?6,?7,?8 FROM key_waits_size "
          "WHERE rows < ?9 AND bytes + length(?7) <= ?10 "
          "AND NOT EXISTS(SELECT 1 FROM key_waits_count WHERE name = 'u:' || ?2 "
          "AND (rows >= ?11 OR bytes + length(?7) > ?12)) AND ?11 > 0 AND length(?7) <= ?12 "
          "AND (NOT EXISTS(SELECT 1 FROM key_waits_count WHERE name = 'g:' || ?1 "
          "AND (rows >= ?13 OR bytes + length(?7) > ?14)) OR (?17 > 0 AND length(?7) <= ?18 AND "
          "NOT EXISTS(SELECT 1 FROM key_waits_count WHERE name = 'm:' || ?1 || '/' || ?2 "
          "AND (rows >= ?17 OR bytes + length(?7) > ?18)))) AND ?13 > 0 AND length(?7) <= ?14 "
          "AND (?8 OR (NOT EXISTS(SELECT 1 FROM key_waits_count WHERE name = '?' "
          "AND (rows >= ?15 OR bytes + length(?7) > ?16)) AND ?15 > 0 AND length(?7) <= ?16))")) {
    return e;
  }
  // The parameters are numbered since the SQL uses several of them repeatedly and not in sequence.
  // The binds must follow the numbers ?1 to ?18, not the places where they appear: the reserve
  // comes last here but is used before ?15.
  s.bind(w.key.groupId)
      .bind(w.key.username)
      .bind(w.key.deviceId)
      .bind(int64_t{w.key.keyId})
      .bind(int64_t{w.iteration})
      .bind(w.arrivedMs)
      .bindBlob(w.envelope)
      .bind(int64_t{w.knownGroup ? 1 : 0})
      .bind(bounds.all.rows)
      .bind(bounds.all.bytes)
      .bind(bounds.sender.rows)
      .bind(bounds.sender.bytes)
      .bind(bounds.group.rows)
      .bind(bounds.group.bytes)
      .bind(bounds.unknownGroups.rows)
      .bind(bounds.unknownGroups.bytes)
      .bind(bounds.reserve.rows)
      .bind(bounds.reserve.bytes);
  if (Error e = s.run()) return e;
  // No changed row means that a bound refused the message; database errors have already returned
  // above.
  return s.changes() > 0;
}

Result<bool> Tx::hasWaiting(const SenderKeyRef& key) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT EXISTS(SELECT 1 FROM key_waits "
                          "WHERE " QUORL_KEY_MATCH ")")) {
    return e;
  }
  bindKey(s, key);
  auto row = s.step();
  if (!row) return row.error();
  // SELECT EXISTS yields a row with 0 or 1 in either case, so the answer is in the column and not
  // in whether a row came.
  return *row && s.colInt(0) != 0;
}

// Returns the messages of one key by rising iteration, the order in which a key chain advances,
// with ties in order of id. The limit bounds the rows in SQL, and maxBytes bounds the envelopes
// while they are read.
Result<std::vector<WaitingEnvelope>> Tx::waitingFor(const SenderKeyRef& key, int64_t limit, int64_t maxBytes) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare(std::string(kWaitingColumns) + "WHERE " QUORL_KEY_MATCH " "
                                                         "ORDER BY iteration, id LIMIT ?")) {
    return e;
  }
  bindKey(s, key).bind(limit);
  return collectWaiting(s, maxBytes);
}

namespace {

// Reads rows of group, user, device and key id, in that column order, until the statement ends.
Result<std::vector<SenderKeyRef>> collectKeys(Stmt& s) {
  std::vector<SenderKeyRef> out;
  for (;;) {
    auto row = s.step();
    if (!row) return row.error();
    if (!*row) return out;
    out.push_back(SenderKeyRef{s.colText(0), s.colText(1), s.colText(2), static_cast<uint32_t>(s.colInt(3))});
  }
}

}  // namespace

// Names each key once, however many messages wait for it, if the key is stored and its group is
// active and lists the sender. A member list that is not valid JSON counts as empty; without that
// guard json_each would raise an error, and one damaged group would fail the query for all.
Result<std::vector<SenderKeyRef>> Tx::waitedKeysOpenable() {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT DISTINCT w.group_id,w.username,w.device_id,w.key_id FROM key_waits w "
                          "WHERE " QUORL_KEY_STORED " AND " QUORL_GROUP_READY)) {
    return e;
  }
  return collectKeys(s);
}

// Unlike waitedKeysOpenable, this does not ask whether the key is stored or the group is ready.
Result<std::vector<SenderKeyRef>> Tx::waitedKeysOf(std::string_view groupId) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT DISTINCT group_id,username,device_id,key_id FROM key_waits WHERE group_id=?")) {
    return e;
  }
  s.bind(groupId);
  return collectKeys(s);
}

Result<std::vector<std::string>> Tx::waitingSendersOf(std::string_view groupId) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT DISTINCT username FROM key_waits WHERE group_id=? ORDER BY username")) return e;
  s.bind(groupId);
  std::vector<std::string> out;
  for (;;) {
    auto row = s.step();
    if (!row) return row.error();
    if (!*row) return out;
    out.push_back(s.colText(0));
  }
}

// Returns messages that arrived at arrivedMs or earlier, oldest first, and cannot be opened now.
// Missing either the key or a ready group is enough, so this is the exact opposite of the
// condition in waitedKeysOpenable, and a message that could be opened is not returned however old
// it is.
Result<std::vector<WaitingEnvelope>> Tx::waitingUnopenableSince(int64_t arrivedMs, int64_t limit, int64_t maxBytes) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare(std::string(kWaitingColumns) +
                          "WHERE arrived_at <= ? AND NOT (" QUORL_KEY_STORED " AND " QUORL_GROUP_READY
                          ") ORDER BY arrived_at, id LIMIT ?")) {
    return e;
  }
  s.bind(arrivedMs).bind(limit);
  return collectWaiting(s, maxBytes);
}

// Deleting an id that is not there succeeds.
Error Tx::deleteWaiting(int64_t id) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("DELETE FROM key_waits WHERE id=?")) return e;
  s.bind(id);
  return s.run();
}

// Deletes the waiting messages of a group, or only those of one sender in it, and returns how many
// went. An empty username has the same effect as none given.
Result<int64_t> Tx::dropWaitingOf(std::string_view groupId, std::optional<std::string_view> username) {
  Stmt s(db_, ctx_);
  // No username is empty: '' stands for every sender.
  if (Error e = s.prepare("DELETE FROM key_waits WHERE group_id=?1 AND (?2 = '' OR username=?2)")) return e;
  s.bind(groupId).bind(username.value_or(std::string_view()));
  if (Error e = s.run()) return e;
  return s.changes();
}

// Returns false without storing anything when the sender already has kWaitTracesPerSender traces.
// The count goes by username alone, so it covers the sender's traces in all groups together.
Result<bool> Tx::addTrace(const WaitTrace& trace, int64_t atMs) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("INSERT INTO key_wait_traces(group_id,msg_id,username,device_id,server_ts,at) "
                          "SELECT ?1,?2,?3,?4,?5,?6 WHERE NOT EXISTS(SELECT 1 FROM key_wait_traces_count "
                          "WHERE username=?3 AND rows >= ?7)")) {
    return e;
  }
  s.bind(trace.groupId)
      .bind(trace.msgId)
      .bind(trace.username)
      .bind(trace.deviceId)
      .bind(trace.serverTs)
      .bind(atMs)
      .bind(kWaitTracesPerSender);
  if (Error e = s.run()) return e;
  return s.changes() > 0;
}

Result<bool> Tx::hasTraces(std::string_view groupId) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT 1 FROM key_wait_traces WHERE group_id=? LIMIT 1")) return e;
  s.bind(groupId);
  // The step's own result is the answer: true for a row, false for none, or its error.
  return s.step();
}

// Returns the traces by rising id. The time stored by addTrace is not among the fields read back.
Result<std::vector<WaitTrace>> Tx::tracesOf(std::string_view groupId) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT group_id,msg_id,username,device_id,server_ts FROM key_wait_traces "
                          "WHERE group_id=? ORDER BY id")) {
    return e;
  }
  s.bind(groupId);
  std::vector<WaitTrace> out;
  for (;;) {
    auto row = s.step();
    if (!row) return row.error();
    if (!*row) return out;
    out.push_back(WaitTrace{s.colText(0), s.colText(1), s.colText(2), s.colText(3), s.colInt(4)});
  }
}

Error Tx::dropTraces(std::string_view groupId) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("DELETE FROM key_wait_traces WHERE group_id=?")) return e;
  s.bind(groupId);
  return s.run();
}

#undef QUORL_KEY_STORED
#undef QUORL_GROUP_READY

// Notes that a message of this key was given up. An existing note is raised in place, otherwise a
// new one starts with given_up 1 and the sender's oldest notes are trimmed. Both values only move
// up: a note at iteration 40 with given_up 2 that is told of iteration 35 stays at 40 and goes to
// 3.
Error Tx::noteKeyExpiry(const SenderKeyRef& key, uint32_t iteration, int64_t atMs) {
  {
    Stmt s(db_, ctx_);
    if (Error e = s.prepare("UPDATE key_expiries SET iteration=max(iteration,?), at=max(at,?), given_up=given_up+1 "
                            "WHERE " QUORL_KEY_MATCH)) {
      return e;
    }
    // The placeholders of SET come before those of WHERE, so these values are bound ahead of the
    // key; in the INSERT below it is the other way round.
    s.bind(int64_t{iteration}).bind(atMs);
    bindKey(s, key);
    if (Error e = s.run()) return e;
    if (s.changes() > 0) return Error();  // one more of a key already noted: its sender's notes are as many
  }
  {
    Stmt s(db_, ctx_);
    if (Error e = s.prepare("INSERT INTO key_expiries(group_id,username,device_id,key_id,iteration,at,given_up) "
                            "VALUES(?,?,?,?,?,?,1)")) {
      return e;
    }
    bindKey(s, key).bind(int64_t{iteration});
    s.bind(atMs);
    if (Error e = s.run()) return e;
  }
  // One sender's keys, however many it makes up, crowd out only its own notes.
  Stmt s(db_, ctx_);
  // Keeps the latest kKeyExpiriesPerSender notes of this user over all groups, with the higher
  // rowid winning a tie. A new note whose time is older than all those kept can be the one that
  // goes.
  if (Error e = s.prepare("DELETE FROM key_expiries WHERE username=?1 AND rowid NOT IN (SELECT rowid FROM "
                          "key_expiries WHERE username=?1 ORDER BY at DESC, rowid DESC LIMIT ?2)")) {
    return e;
  }
  s.bind(key.username).bind(kKeyExpiriesPerSender);
  return s.run();
}

// A key without a note gives an empty optional; an error means only that the query failed.
Result<std::optional<KeyExpiry>> Tx::keyExpiry(const SenderKeyRef& key) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT iteration,given_up FROM key_expiries "
                          "WHERE " QUORL_KEY_MATCH)) {
    return e;
  }
  bindKey(s, key);
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return std::optional<KeyExpiry>();
  return std::optional<KeyExpiry>(KeyExpiry{static_cast<uint32_t>(s.colInt(0)), s.colInt(1)});
}

// Adjusts a note after the key's chain has moved to chain. A note with a lower iteration is behind
// the chain and is deleted; otherwise given_up falls by spent, but not below 0. For a note at
// iteration 40 with given_up 5, chain 41 deletes it, while chain 40 with spent 2 leaves it at 3.
Error Tx::keyChainMoved(const SenderKeyRef& key, uint32_t chain, int64_t spent) {
  {
    Stmt s(db_, ctx_);
    if (Error e = s.prepare("DELETE FROM key_expiries WHERE " QUORL_KEY_MATCH " AND iteration<?")) return e;
    bindKey(s, key).bind(int64_t{chain});
    if (Error e = s.run()) return e;
    // Stops when the note is gone or there is nothing to subtract. A negative spent must not reach
    // the UPDATE, where it would raise given_up.
    if (s.changes() > 0 || spent <= 0) return Error();
  }
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("UPDATE key_expiries SET given_up=max(given_up-?,0) WHERE " QUORL_KEY_MATCH)) return e;
  s.bind(spent);
  bindKey(s, key);
  return s.run();
}

Error Tx::dropKeyExpiry(const SenderKeyRef& key) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("DELETE FROM key_expiries WHERE " QUORL_KEY_MATCH)) {
    return e;
  }
  bindKey(s, key);
  return s.run();
}

// Fetches the key's state and its expiry note in one query. The LEFT JOIN keeps a key that has no
// note, while a missing key gives ErrNotFound. The WHERE is spelled out with k., because the bare
// column names of QUORL_KEY_MATCH would be ambiguous between the two tables.
Result<SenderKeyToOpen> Tx::senderKeyToOpen(const SenderKeyRef& key) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT k.state, e.iteration IS NOT NULL, e.iteration, e.given_up FROM peer_sender_keys k "
                          "LEFT JOIN key_expiries e ON e.group_id=k.group_id AND e.username=k.username "
                          "AND e.device_id=k.device_id AND e.key_id=k.key_id "
                          "WHERE k.group_id=? AND k.username=? AND k.device_id=? AND k.key_id=?")) {
    return e;
  }
  bindKey(s, key);
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound;
  SenderKeyToOpen out;
  out.state = s.colSecret(0);
  // Without a note the joined columns are NULL. Column 1 says which case it is, so that they are
  // not taken for a note with zeros.
  if (s.colInt(1) != 0) out.expiry = KeyExpiry{static_cast<uint32_t>(s.colInt(2)), s.colInt(3)};
  return out;
}

// Returns rows first, then bytes, from the same totals that addWaiting checks; no row reads as
// zero for both.
Result<std::pair<int64_t, int64_t>> Tx::waitingSize() {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT rows,bytes FROM key_waits_size")) return e;
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return std::pair<int64_t, int64_t>{0, 0};
  return std::pair<int64_t, int64_t>{s.colInt(0), s.colInt(1)};
}

}  // namespace quorl::store

#undef QUORL_KEY_MATCH
