// Operations on the key-value, prekey, pinned identity, device, session, sender-key, group and revoked-device
// tables.

#include <algorithm>
#include <limits>

#include "core/base/json.h"
#include "core/store/sql.h"
#include "core/store/store.h"

namespace quorl::store {

namespace {

using base::errorf;
using sql::checkedU64;
using sql::Stmt;

// Whether group messages wait for the received sender key of the peer_sender_keys row at hand.
#define QUORL_KEY_WAITED_FOR                                                                                    \
  "EXISTS(SELECT 1 FROM key_waits w WHERE w.group_id=peer_sender_keys.group_id "                               \
  "AND w.username=peer_sender_keys.username AND w.device_id=peer_sender_keys.device_id "                       \
  "AND w.key_id=peer_sender_keys.key_id)"
constexpr int64_t kSenderKeyMaxAgeNs = int64_t{604800} * 1'000'000'000;

Result<SPK> readSPK(Stmt& s) {
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound;
  SPK k;
  k.id = static_cast<uint32_t>(s.colInt(0));
  k.priv = s.colSecret(1);
  k.pub = s.colBlob(2);
  k.sig = s.colBlob(3);
  k.createdAt = s.colInt(4);
  k.retiredAt = s.colInt(5);
  return k;
}

Result<std::string> membersJson(const std::optional<std::vector<std::string>>& members) {
  base::Json j = nullptr;
  if (members) j = *members;
  return base::dumpJson(j);
}

Result<std::optional<std::vector<std::string>>> parseMembers(std::string_view text) {
  auto j = base::parseJson(text);
  if (!j) return errorf("store: group members: %w", j.error());
  if (j->is_null()) return std::optional<std::vector<std::string>>();
  if (!j->is_array()) return errorf("store: group members: %w: not an array", Error(base::ErrBadJson));
  std::vector<std::string> out;
  for (const auto& m : *j) {
    if (!m.is_string()) return errorf("store: group members: %w: not a string", Error(base::ErrBadJson));
    out.push_back(m.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<Group> readGroup(Stmt& s) {
  Group g;
  g.id = s.colText(0);
  g.name = s.colText(1);
  g.creator = s.colText(2);
  auto members = parseMembers(s.colText(3));
  if (!members) return members.error();
  g.members = std::move(*members);
  g.version = static_cast<uint64_t>(s.colInt(4));
  g.active = s.colInt(5) != 0;
  return g;
}

Result<wire::v1::DeviceRecord> parseDevice(Stmt& s, int col) {
  Bytes raw = s.colBlob(col);
  wire::v1::DeviceRecord rec;
  if (!rec.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) {
    return errorf("store: parse device record of %q", s.colText(0));
  }
  return rec;
}

}  // namespace

// ---- key-value table ----

Result<SecretBytes> Tx::getKV(std::string_view key) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT v FROM kv WHERE k=?")) return e;
  s.bind(key);
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound;
  return s.colSecret(0);
}

Error Tx::putKV(std::string_view key, ByteView value) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("INSERT INTO kv(k,v) VALUES(?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v")) return e;
  s.bind(key).bindBlob(value);
  return s.run();
}

Error Tx::deleteKV(std::string_view key) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("DELETE FROM kv WHERE k=?")) return e;
  s.bind(key);
  return s.run();
}

Result<std::vector<std::string>> Tx::kvKeys(std::string_view prefix) {
  if (prefix.empty()) return base::errorf("store: kv keys: %w", Error(base::ErrInvalidArgument));
  // The keys from the prefix up to, not including, the prefix with its last byte raised: a range the primary
  // key's index serves. A last byte of 0xff has no successor; such a prefix reads to the end of the table.
  std::string upper(prefix);
  const bool bounded = static_cast<unsigned char>(upper.back()) != 0xff;
  if (bounded) upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  Stmt s(db_, ctx_);
  const char* q = bounded ? "SELECT k FROM kv WHERE k>=? AND k<? ORDER BY k" : "SELECT k FROM kv WHERE k>=? ORDER BY k";
  if (Error e = s.prepare(q)) return e;
  s.bind(prefix);
  if (bounded) s.bind(upper);
  std::vector<std::string> out;
  for (;;) {
    auto row = s.step();
    if (!row) return row.error();
    if (!*row) return out;
    std::string k = s.colText(0);
    if (k.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(k));
  }
}

// ---- signed prekeys ----

Error Tx::putSPK(const SPK& k) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("INSERT OR REPLACE INTO spks(spk_id,priv,pub,sig,created_at,retired_at) "
                          "VALUES(?,?,?,?,?,?)")) {
    return e;
  }
  s.bind(int64_t{k.id}).bindBlob(k.priv.span()).bindBlob(k.pub).bindBlob(k.sig).bind(k.createdAt).bind(k.retiredAt);
  return s.run();
}

Result<SPK> Tx::currentSPK() {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT spk_id,priv,pub,sig,created_at,retired_at FROM spks "
                          "WHERE retired_at=0 ORDER BY spk_id DESC LIMIT 1")) {
    return e;
  }
  return readSPK(s);
}

Result<SPK> Tx::getSPK(uint32_t id) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT spk_id,priv,pub,sig,created_at,retired_at FROM spks WHERE spk_id=?")) return e;
  s.bind(int64_t{id});
  return readSPK(s);
}

Error Tx::retireSPK(uint32_t id, int64_t at) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("UPDATE spks SET retired_at=? WHERE spk_id=?")) return e;
  s.bind(at).bind(int64_t{id});
  return s.run();
}

Error Tx::deleteSPKsRetiredBefore(int64_t t) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("DELETE FROM spks WHERE retired_at>0 AND retired_at<?")) return e;
  s.bind(t);
  return s.run();
}

// ---- one-time prekeys ----

Error Tx::putOPKs(std::span<const OPK> keys) {
  for (const OPK& k : keys) {
    Stmt s(db_, ctx_);
    if (Error e = s.prepare("INSERT INTO opks(opk_id,priv,pub) VALUES(?,?,?)")) return e;
    s.bind(int64_t{k.id}).bindBlob(k.priv.span()).bindBlob(k.pub);
    if (Error e = s.run()) return e;
  }
  return Error();
}

Result<OPK> Tx::getOPK(uint32_t id) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT opk_id,priv,pub FROM opks WHERE opk_id=?")) return e;
  s.bind(int64_t{id});
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound;
  OPK k;
  k.id = static_cast<uint32_t>(s.colInt(0));
  k.priv = s.colSecret(1);
  k.pub = s.colBlob(2);
  return k;
}

Error Tx::deleteOPK(uint32_t id) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("DELETE FROM opks WHERE opk_id=?")) return e;
  s.bind(int64_t{id});
  return s.run();
}

Error Tx::pruneOPKs(int64_t keep) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("DELETE FROM opks WHERE opk_id NOT IN "
                          "(SELECT opk_id FROM opks ORDER BY opk_id DESC LIMIT ?)")) {
    return e;
  }
  s.bind(std::max<int64_t>(keep, 0));
  return s.run();
}

// ---- pinned identities ----

Error Tx::pinIdentity(std::string_view username, ByteView identityKey) {
  auto pinned = pinnedIdentity(username);
  if (pinned) {
    if (pinned->size() == identityKey.size() && std::equal(pinned->begin(), pinned->end(), identityKey.begin())) {
      return Error();
    }
    return ErrPinnedIdentityMismatch;
  }
  if (!pinned.error().is(ErrNotFound)) return pinned.error();
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("INSERT INTO pinned(username,ik_sign_pub) VALUES(?,?)")) return e;
  s.bind(username).bindBlob(identityKey);
  return s.run();
}

Result<Bytes> Tx::pinnedIdentity(std::string_view username) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT ik_sign_pub FROM pinned WHERE username=?")) return e;
  s.bind(username);
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound;
  return s.colBlob(0);
}

// ---- device records ----

Error Tx::putPeerDevices(std::string_view username, std::span<const wire::v1::DeviceRecord> records) {
  {
    Stmt s(db_, ctx_);
    if (Error e = s.prepare("DELETE FROM peer_devices WHERE username=?")) return e;
    s.bind(username);
    if (Error e = s.run()) return e;
  }
  for (const auto& rec : records) {
    std::string raw;
    if (!rec.SerializeToString(&raw)) return errorf("store: serialise device record of %q", username);
    Stmt s(db_, ctx_);
    if (Error e = s.prepare("INSERT INTO peer_devices(username,device_id,record) VALUES(?,?,?)")) return e;
    s.bind(username).bind(rec.device_id()).bindBlob(base::bytesOf(raw));
    if (Error e = s.run()) return e;
  }
  return Error();
}

Result<std::vector<wire::v1::DeviceRecord>> Tx::peerDevices(std::string_view username) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT username,record FROM peer_devices WHERE username=? ORDER BY device_id")) return e;
  s.bind(username);
  std::vector<wire::v1::DeviceRecord> out;
  for (;;) {
    auto row = s.step();
    if (!row) return row.error();
    if (!*row) return out;
    auto rec = parseDevice(s, 1);
    if (!rec) return rec.error();
    out.push_back(std::move(*rec));
  }
}

Result<wire::v1::DeviceRecord> Tx::peerDevice(std::string_view username, std::string_view deviceId) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT username,record FROM peer_devices WHERE username=? AND device_id=?")) return e;
  s.bind(username).bind(deviceId);
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound;
  return parseDevice(s, 1);
}

// ---- session slots ----

Result<bool> Tx::hasSessionWith(std::string_view username) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT EXISTS(SELECT 1 FROM sessions WHERE username=?)")) return e;
  s.bind(username);
  auto row = s.step();
  if (!row) return row.error();
  return *row && s.colInt(0) != 0;
}

Result<std::vector<SessionRow>> Tx::sessions(std::string_view username, std::string_view deviceId) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT state,base_key,pending FROM sessions WHERE username=? AND device_id=? "
                          "ORDER BY slot")) {
    return e;
  }
  s.bind(username).bind(deviceId);
  std::vector<SessionRow> out;
  for (;;) {
    auto row = s.step();
    if (!row) return row.error();
    if (!*row) return out;
    SessionRow r;
    r.state = s.colSecret(0);
    r.baseKey = s.colOptBlob(1);
    r.pending = s.colOptBlob(2);
    out.push_back(std::move(r));
  }
}

Error Tx::putSessions(std::string_view username, std::string_view deviceId, std::span<const SessionRow> rows) {
  if (Error e = deleteSessions(username, deviceId)) return e;
  int64_t slot = 0;
  for (const SessionRow& r : rows) {
    Stmt s(db_, ctx_);
    if (Error e = s.prepare("INSERT INTO sessions(username,device_id,slot,state,base_key,pending) "
                            "VALUES(?,?,?,?,?,?)")) {
      return e;
    }
    s.bind(username).bind(deviceId).bind(slot++).bindBlob(r.state.span()).bindBlob(r.baseKey).bindBlob(r.pending);
    if (Error e = s.run()) return e;
  }
  return Error();
}

Error Tx::deleteSessions(std::string_view username, std::string_view deviceId) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("DELETE FROM sessions WHERE username=? AND device_id=?")) return e;
  s.bind(username).bind(deviceId);
  return s.run();
}

// ---- own sender keys ----

Result<OwnSenderKey> Tx::ownSenderKey(std::string_view groupId) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT state,distributed_to FROM own_sender_keys WHERE group_id=?")) return e;
  s.bind(groupId);
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound;
  OwnSenderKey k;
  k.state = s.colSecret(0);
  k.distributedTo = s.colText(1);
  return k;
}

Error Tx::putOwnSenderKey(std::string_view groupId, ByteView state, std::string_view distributedTo) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("INSERT OR REPLACE INTO own_sender_keys(group_id,state,distributed_to) VALUES(?,?,?)")) {
    return e;
  }
  s.bind(groupId).bindBlob(state).bind(distributedTo);
  return s.run();
}

Error Tx::deleteOwnSenderKey(std::string_view groupId) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("DELETE FROM own_sender_keys WHERE group_id=?")) return e;
  s.bind(groupId);
  return s.run();
}

// ---- received sender keys ----

Result<SecretBytes> Tx::peerSenderKey(std::string_view groupId, std::string_view username, std::string_view deviceId,
                                      uint32_t keyId) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT state FROM peer_sender_keys "
                          "WHERE group_id=? AND username=? AND device_id=? AND key_id=?")) {
    return e;
  }
  s.bind(groupId).bind(username).bind(deviceId).bind(int64_t{keyId});
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound;
  return s.colSecret(0);
}

Error Tx::putPeerSenderKey(std::string_view groupId, std::string_view username, std::string_view deviceId,
                           uint32_t keyId, int64_t createdAtNs, ByteView state) {
  {
    Stmt s(db_, ctx_);
    if (Error e = s.prepare("INSERT INTO peer_sender_keys(group_id,username,device_id,key_id,state,created_at) "
                            "VALUES(?,?,?,?,?,?) ON CONFLICT(group_id,username,device_id,key_id) "
                            "DO UPDATE SET state=excluded.state")) {
      return e;
    }
    s.bind(groupId).bind(username).bind(deviceId).bind(int64_t{keyId}).bindBlob(state).bind(createdAtNs);
    if (Error e = s.run()) return e;
  }
  // Only the current key and its predecessor are kept for each sending device, and any older key that group
  // messages still wait for: they open with it once their turn comes, however many keys came since.
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("DELETE FROM peer_sender_keys WHERE group_id=? AND username=? AND device_id=? "
                          "AND key_id NOT IN (SELECT key_id FROM peer_sender_keys "
                          "WHERE group_id=? AND username=? AND device_id=? "
                          "ORDER BY created_at DESC, rowid DESC LIMIT 2) AND NOT " QUORL_KEY_WAITED_FOR)) {
    return e;
  }
  s.bind(groupId).bind(username).bind(deviceId).bind(groupId).bind(username).bind(deviceId);
  return s.run();
}

// ---- groups ----

Error Tx::putGroup(const Group& g) {
  auto members = membersJson(g.members);
  if (!members) return members.error();
  int64_t version = 0;
  if (Error e = checkedU64(g.version, version)) return e;
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("INSERT OR REPLACE INTO chat_groups(group_id,name,creator,members,version,active) "
                          "VALUES(?,?,?,?,?,?)")) {
    return e;
  }
  s.bind(g.id).bind(g.name).bind(g.creator).bind(*members).bind(version).bind(int64_t{g.active ? 1 : 0});
  return s.run();
}

Result<Group> Tx::getGroup(std::string_view groupId) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT group_id,name,creator,members,version,active FROM chat_groups WHERE group_id=?")) {
    return e;
  }
  s.bind(groupId);
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound;
  return readGroup(s);
}

Result<std::vector<Group>> Tx::listGroups() {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT group_id,name,creator,members,version,active FROM chat_groups "
                          "ORDER BY group_id")) {
    return e;
  }
  std::vector<Group> out;
  for (;;) {
    auto row = s.step();
    if (!row) return row.error();
    if (!*row) return out;
    auto g = readGroup(s);
    if (!g) return g.error();
    out.push_back(std::move(*g));
  }
}

// ---- revoked devices ----

Result<bool> Tx::deviceRevoked(std::string_view username, std::string_view deviceId) {
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("SELECT EXISTS(SELECT 1 FROM revoked_devices WHERE username=? AND device_id=?)")) return e;
  s.bind(username).bind(deviceId);
  auto row = s.step();
  if (!row) return row.error();
  return *row && s.colInt(0) != 0;
}

Error Tx::revokeDevice(std::string_view username, std::string_view deviceId) {
  static constexpr std::string_view kSteps[] = {
      "INSERT OR IGNORE INTO revoked_devices(username,device_id) VALUES(?,?)",
      "DELETE FROM peer_devices WHERE username=? AND device_id=?",
      "DELETE FROM peer_sender_keys WHERE username=? AND device_id=?",
      "DELETE FROM key_waits WHERE username=? AND device_id=?",
      "DELETE FROM key_expiries WHERE username=? AND device_id=?",
  };
  for (std::string_view q : kSteps) {
    Stmt s(db_, ctx_);
    if (Error e = s.prepare(q)) return e;
    s.bind(username).bind(deviceId);
    if (Error e = s.run()) return e;
  }
  {
    // Every own sender key must be made and distributed anew, without the revoked device.
    Stmt s(db_, ctx_);
    if (Error e = s.prepare("UPDATE own_sender_keys SET distributed_to=''")) return e;
    if (Error e = s.run()) return e;
  }
  return deleteSessions(username, deviceId);
}

// ---- pruning ----

Error Tx::pruneSecrets(std::chrono::system_clock::time_point now, const Pruners& pruners, int64_t keyExpiriesKept) {
  struct Table {
    std::string_view select;
    std::string_view update;
    const StatePruner* pruner;
  };
  const Table tables[] = {
      {"SELECT rowid,state FROM sessions", "UPDATE sessions SET state=? WHERE rowid=?", &pruners.session},
      {"SELECT rowid,state FROM own_sender_keys", "UPDATE own_sender_keys SET state=? WHERE rowid=?",
       &pruners.senderKey},
      {"SELECT rowid,state FROM peer_sender_keys", "UPDATE peer_sender_keys SET state=? WHERE rowid=?",
       &pruners.senderKey},
  };
  for (const Table& t : tables) {
    if (!*t.pruner) return errorf("%w: store: no pruner", Error(base::ErrInvalidArgument));
    struct Row {
      int64_t id;
      SecretBytes raw;  // zeroed whenever the list goes away
    };
    std::vector<Row> rows;
    {
      // The cursor is closed before anything is written.
      Stmt s(db_, ctx_);
      if (Error e = s.prepare(t.select)) return e;
      for (;;) {
        auto row = s.step();
        if (!row) return row.error();
        if (!*row) break;
        rows.push_back(Row{s.colInt(0), s.colSecret(1)});
      }
    }
    for (Row& r : rows) {
      auto pruned = (*t.pruner)(r.raw.span(), now);
      if (!pruned) return pruned.error();
      bool same = pruned->size() == r.raw.size() && base::equalConstantTime(pruned->span(), r.raw.span());
      if (same) continue;
      Stmt s(db_, ctx_);
      if (Error e = s.prepare(t.update)) return e;
      s.bindBlob(pruned->span()).bind(r.id);
      if (Error e = s.run()) return e;
    }
  }

  // A received sender key a week old goes once its device has a newer one and nothing waits for it; a device's
  // newest key stays.
  int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Stmt s(db_, ctx_);
  if (Error e = s.prepare("DELETE FROM peer_sender_keys WHERE created_at<=? AND EXISTS ("
                          "SELECT 1 FROM peer_sender_keys n WHERE n.group_id=peer_sender_keys.group_id "
                          "AND n.username=peer_sender_keys.username AND n.device_id=peer_sender_keys.device_id "
                          "AND (n.created_at>peer_sender_keys.created_at OR "
                          "(n.created_at=peer_sender_keys.created_at AND n.rowid>peer_sender_keys.rowid))) "
                          "AND NOT " QUORL_KEY_WAITED_FOR)) {
    return e;
  }
  s.bind(nowNs - kSenderKeyMaxAgeNs);
  if (Error e = s.run()) return e;

  // Notes of ended waits go after a week, as a key superseded for that long does. Past the newest
  // `keyExpiriesKept` of those that are not a member's, in a group stored and active, the oldest of those go
  // too: anyone can make notes of keys of groups this device does not have, as many as messages could wait
  // between two prunings; a member's needs the member's own messages and stays within her own share.
  Stmt old(db_, ctx_);
  if (Error e = old.prepare("DELETE FROM key_expiries WHERE at<=?")) return e;
  old.bind(nowNs / 1'000'000 - kSenderKeyMaxAgeNs / 1'000'000);
  if (Error e = old.run()) return e;
  Stmt over(db_, ctx_);
  if (Error e = over.prepare("DELETE FROM key_expiries WHERE rowid IN (SELECT e.rowid FROM key_expiries e "
                             "WHERE NOT EXISTS(SELECT 1 FROM chat_groups g, "
                             "json_each(CASE WHEN json_valid(g.members) THEN g.members END) m "
                             "WHERE g.group_id=e.group_id AND g.active AND m.value=e.username) "
                             "ORDER BY e.at DESC, e.rowid DESC LIMIT -1 OFFSET ?)")) {
    return e;
  }
  over.bind(keyExpiriesKept);
  if (Error e = over.run()) return e;

  // A trace whose group has not come in a week stands for a group that never will.
  Stmt traces(db_, ctx_);
  if (Error e = traces.prepare("DELETE FROM key_wait_traces WHERE at<=?")) return e;
  traces.bind(nowNs / 1'000'000 - kSenderKeyMaxAgeNs / 1'000'000);
  return traces.run();
}

}  // namespace quorl::store

#undef QUORL_KEY_WAITED_FOR
