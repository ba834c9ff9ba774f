#pragma once
// The account's one local database: a SQLCipher file under a raw 32-byte key, reached only through `Store`,
// which holds exactly one connection, and its transaction `Tx`. Every read and write runs inside
// `Store::tx`; transactions from different threads run strictly one after another.
//
//   auto st = store::Store::open(vault.dbPath(), key.span());
//   if (!st) return st.error();
//   Error err = st->tx(ctx, [&](store::Tx& tx) -> Error {
//     auto ok = tx.insertMessage(msg);
//     if (!ok) return ok.error();
//     return tx.bumpUnread(msg.convId, msg.serverTs);
//   });
//
// Table operations return ErrNotFound for a missing single row and the database's own error otherwise; the
// caller's transaction then rolls back everything it did.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "wire/v1/wire.pb.h"

struct sqlite3;

namespace quorl::store {

using base::Bytes;
using base::Error;
using base::Result;
using base::SecretBytes;
using ByteView = std::span<const uint8_t>;

inline constexpr base::Sentinel ErrNotFound{"store: not found"};
inline constexpr base::Sentinel ErrPinnedIdentityMismatch{"store: pinned identity mismatch"};
inline constexpr base::Sentinel ErrKeySize{"store: db key must be 32 bytes"};
// The linked SQLite is not SQLCipher with the libtomcrypt provider: the file would not be encrypted as meant.
inline constexpr base::Sentinel ErrCipher{"store: unsupported cipher"};
// Use of a closed store.
inline constexpr base::Sentinel ErrClosed{"store: closed"};
// A stored kind this version does not know.
inline constexpr base::Sentinel ErrUnknownKind{"store: unknown kind"};
// The database file of an account that exists is gone: opened with OpenMode::Existing, or without the own
// account record in it. Nothing can bring it back from this device; signing out and logging in again can.
inline constexpr base::Sentinel ErrLocalDataMissing{"store: local data missing"};
// SQLite in this process does not wipe the memory it frees (see memory.h): decrypted pages would outlive a lock.
inline constexpr base::Sentinel ErrMemoryNotWiped{"store: freed memory would not be wiped"};

// The longest search text, in bytes: as long as the longest message text. The search is a substring test with
// no pattern limit of the database's; the bound turns an absurd query into a clear refusal.
inline constexpr size_t kMaxSearchText = 16384;

// The replay guard keeps at least this many of its newest keys, however old: those of the envelopes taken in
// just before a connection dropped, whose acknowledgements may be lost, whatever the server's clock did.
inline constexpr int64_t kSeenKept = 10000;

// The schema version after every migration.
inline constexpr int kSchemaVersion = 11;

// How many sender keys of one sender (all its groups and devices) keep a note of how far their messages were
// given up unread (Tx::noteKeyExpiry), its newest ones; and how many notes of anyone but members stay in all
// after each pruning. A member's note (of a member of a stored active group, in that group) never counts
// against the second bound, so that no crowd of strangers can push it out: only her own keys can.
inline constexpr int64_t kKeyExpiriesPerSender = 64;
inline constexpr int64_t kKeyExpiriesKept = 10000;
// How many traces of messages given up in groups not stored one sender may leave (Tx::addTrace): more than a
// sender's share of the waiting table, so that a backlog given up at its bound leaves a trace of each message.
inline constexpr int64_t kWaitTracesPerSender = 25000;

// ---- rows of the key, session, device and sender-key tables ----

// An own signed prekey; times in Unix seconds, retiredAt 0 while current.
struct SPK {
  uint32_t id = 0;
  SecretBytes priv;
  Bytes pub;
  Bytes sig;
  int64_t createdAt = 0;
  int64_t retiredAt = 0;
};

// An own one-time prekey.
struct OPK {
  uint32_t id = 0;
  SecretBytes priv;
  Bytes pub;
};

// One session slot of a peer device; slot 0 is the one used for sending.
struct SessionRow {
  SecretBytes state;             // ratchet state JSON
  std::optional<Bytes> baseKey;  // the key-agreement base key, when known
  std::optional<Bytes> pending;  // the pending prekey record, while the session must still be announced
};

struct OwnSenderKey {
  SecretBytes state;
  std::string distributedTo;  // the device set it was last sent to; empty: not distributed
};

struct Group {
  std::string id;
  std::string name;
  std::string creator;
  std::optional<std::vector<std::string>> members;  // absent is stored as JSON null and read back absent
  uint64_t version = 0;
  bool active = false;
};

// Rewrites one stored key state after dropping its skipped message keys that are too old at `now`: returns
// the state serialised again (the same bytes when nothing was dropped), or the parse error. The pruner zeroes
// the keys of the state it parsed.
using StatePruner = std::function<Result<SecretBytes>(ByteView state, std::chrono::system_clock::time_point now)>;
struct Pruners {
  StatePruner session;    // ratchet states of `sessions`
  StatePruner senderKey;  // sender-key states of `own_sender_keys` and `peer_sender_keys`
};

// One sending device's sender key within a group: what a group message needs to be opened.
struct SenderKeyRef {
  std::string groupId;
  std::string username;
  std::string deviceId;
  uint32_t keyId = 0;
  bool operator==(const SenderKeyRef&) const = default;
};

// A note of how far a sender key's messages were given up unread: its furthest step, and how many given-up
// messages the chain may still walk past beyond the usual gap (group::kMaxSkip).
struct KeyExpiry {
  uint32_t iteration = 0;
  int64_t givenUp = 0;
  bool operator==(const KeyExpiry&) const = default;
};

// A received sender key as a group message needs it: its state and its note, if any.
struct SenderKeyToOpen {
  SecretBytes state;
  std::optional<KeyExpiry> expiry;
};

// A group message that waits for its sender key, kept as the server delivered it. `arrivedMs` (Unix ms on
// this device's clock) dates the wait, so that it runs on across restarts.
struct WaitingEnvelope {
  int64_t id = 0;  // arrival order
  SenderKeyRef key;
  uint32_t iteration = 0;  // the message's step in its key's chain
  int64_t arrivedMs = 0;
  Bytes envelope;  // the serialised wire Envelope
  bool knownGroup = true;  // whether its group was stored when it came (only written, never read back)
};

// How much of the waiting table one message may join: at most `rows` rows and `bytes` bytes of envelopes
// with it included.
struct WaitShare {
  int64_t rows = 0;
  int64_t bytes = 0;
};
// The bounds a waiting message must keep: the whole table's, its sender's share (every group and device of the
// username together), its group's share, and the share of every group that was not stored when its messages
// came (checked only for such a message). `reserve` is each sender's room inside its group's share: a message
// whose sender holds less than that in its group fits even when the others filled the group's share (the
// table's and the sender's own bounds still hold).
struct WaitShares {
  WaitShare all, sender, group, unknownGroups, reserve;
};

// What is left of a group message given up unread while its group was not stored: enough for a placeholder
// once the group is (no content, no key).
struct WaitTrace {
  std::string groupId;
  std::string msgId;
  std::string username;
  std::string deviceId;
  int64_t serverTs = 0;
};

// ---- rows of the conversation, message, profile and outbox tables ----

// What a conversation is with. The values are the ones stored in the conversations table.
enum class ConvKind : int32_t { Direct = 1, Group = 2 };

// What a message holds, and where an own message stands on its way out. The values are the ones stored, the
// same as the core interface's; statuses only move forward, in this order.
enum class MessageKind : int32_t { Text = 0, File = 1, Image = 2, Voice = 3, Sticker = 4, Unsupported = 5 };
enum class MessageStatus : int32_t { None = 0, Sending = 1, Sent = 2, Read = 3, Failed = 4 };

// The kind or status a stored value stands for; any other value is an ErrUnknownKind error.
Result<ConvKind> convKindFromStored(int64_t stored);
Result<MessageKind> messageKindFromStored(int64_t stored);
Result<MessageStatus> messageStatusFromStored(int64_t stored);

// A conversation and a message carry decrypted text (the last text, the body and label, an attachment's key in
// extra): each zeroes it when it goes, so none stays readable in freed memory after a lock. The copies and moves
// are spelled out because a declared destructor would otherwise turn every move into a copy.
struct Conversation {
  Conversation() = default;
  Conversation(const Conversation&) = default;
  Conversation(Conversation&&) noexcept = default;
  Conversation& operator=(const Conversation&) = default;
  Conversation& operator=(Conversation&&) noexcept = default;
  ~Conversation();

  std::string id;  // the peer's username, or the group id
  ConvKind kind = ConvKind::Direct;
  std::string title;
  std::string lastText;
  int64_t lastTs = 0;  // Unix ms
  int64_t unread = 0;
  // Unix ms, on the server's clock, up to which incoming messages count as read (compared with each
  // message's serverTs, never with a sender's clock).
  int64_t readTs = 0;
  MessageKind lastKind = MessageKind::Text;
  bool lastMine = false;
  std::string lastSender;
  std::string lastMsgId;
  MessageStatus lastStatus = MessageStatus::None;  // derived: status of lastMsgId as stored now
  uint64_t avatarVersion = 0;                      // derived: the peer's stored profile version (direct only)
};

struct Message {
  Message() = default;
  Message(const Message&) = default;
  Message(Message&&) noexcept = default;
  Message& operator=(const Message&) = default;
  Message& operator=(Message&&) noexcept = default;
  ~Message();

  std::string id;
  std::string convId;
  std::string senderUser;
  std::string senderDevice;
  int64_t sentTs = 0;  // Unix ms on the sender's clock: the time shown, and the order of a conversation
  // Unix ms on the server's clock when it took the message in: what read marks and unread counts compare.
  // 0 where none is known (own messages sent here, history copies), which any read mark covers.
  int64_t serverTs = 0;
  std::string body;
  bool mine = false;
  bool undecryptable = false;
  MessageKind kind = MessageKind::Text;
  std::optional<Bytes> extra;
  std::string label;
  MessageStatus status = MessageStatus::None;
  bool attFailed = false;
  bool downloaded = false;  // derived: attachment bytes are stored
};

struct OutboxItem {
  int64_t id = 0;
  Bytes payload;
};

// A user's avatar: a picture the user chose, zeroed when it goes like a message's text.
struct Profile {
  Profile() = default;
  Profile(const Profile&) = default;
  Profile(Profile&&) noexcept = default;
  Profile& operator=(const Profile&) = default;
  Profile& operator=(Profile&&) noexcept = default;
  ~Profile();

  Bytes avatar;
  uint64_t version = 0;
};

// One open transaction. Valid only inside the function given to Store::tx, on that thread.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Key-value table. Values are opaque bytes; an empty value blanks a key.
  Result<SecretBytes> getKV(std::string_view key);
  Error putKV(std::string_view key, ByteView value);
  // Removes a key; no error when it is absent.
  Error deleteKV(std::string_view key);
  // The keys that begin with `prefix` (not empty), in byte order.
  Result<std::vector<std::string>> kvKeys(std::string_view prefix);

  // Own signed prekeys.
  Error putSPK(const SPK& k);
  Result<SPK> currentSPK();
  Result<SPK> getSPK(uint32_t id);
  Error retireSPK(uint32_t id, int64_t at);
  Error deleteSPKsRetiredBefore(int64_t t);

  // Own one-time prekeys.
  Error putOPKs(std::span<const OPK> keys);
  Result<OPK> getOPK(uint32_t id);
  Error deleteOPK(uint32_t id);
  Error pruneOPKs(int64_t keep);

  // Pinned identity keys (trust on first use).
  Error pinIdentity(std::string_view username, ByteView identityKey);
  Result<Bytes> pinnedIdentity(std::string_view username);

  // Device records of known accounts.
  Error putPeerDevices(std::string_view username, std::span<const wire::v1::DeviceRecord> records);
  Result<std::vector<wire::v1::DeviceRecord>> peerDevices(std::string_view username);
  Result<wire::v1::DeviceRecord> peerDevice(std::string_view username, std::string_view deviceId);

  // Pairwise session slots.
  Result<bool> hasSessionWith(std::string_view username);  // ahead of typing notifications, which will use it
  Result<std::vector<SessionRow>> sessions(std::string_view username, std::string_view deviceId);
  Error putSessions(std::string_view username, std::string_view deviceId, std::span<const SessionRow> rows);
  Error deleteSessions(std::string_view username, std::string_view deviceId);

  // Own sender keys. These and the received ones are ahead of group messaging, which will use them.
  Result<OwnSenderKey> ownSenderKey(std::string_view groupId);
  Error putOwnSenderKey(std::string_view groupId, ByteView state, std::string_view distributedTo);
  Error deleteOwnSenderKey(std::string_view groupId);

  // Received sender keys: at most the two newest per (group, user, device) are kept, newest by createdAtNs (when
  // the sender sent the key, so that keys arriving out of order keep the current one).
  Result<SecretBytes> peerSenderKey(std::string_view groupId, std::string_view username, std::string_view deviceId,
                                    uint32_t keyId);
  Error putPeerSenderKey(std::string_view groupId, std::string_view username, std::string_view deviceId, uint32_t keyId,
                         int64_t createdAtNs, ByteView state);

  // Groups.
  Error putGroup(const Group& g);  // ahead of group management, which will write the groups
  Result<Group> getGroup(std::string_view groupId);
  Result<std::vector<Group>> listGroups();

  // Revoked devices: recorded for good; revoking removes the device's record, sessions, sender keys and the
  // group messages that wait for its keys.
  Result<bool> deviceRevoked(std::string_view username, std::string_view deviceId);
  Error revokeDevice(std::string_view username, std::string_view deviceId);

  // Group messages that wait for their sender key. addWaiting stores one unless that would take the table, its
  // sender's share or its group's share (or, for a group not stored, the share of those) past their bounds, and
  // says whether it did. The shares are counted as rows change, so the checks read a few rows whatever waits.
  Result<bool> addWaiting(const WaitingEnvelope& w, const WaitShares& bounds);
  // Whether messages of this key wait already.
  Result<bool> hasWaiting(const SenderKeyRef& key);
  // The first `limit` messages waiting for this key, in the order of its chain (then of arrival). Reading ends
  // early once the envelopes read hold `maxBytes` or more (at least one is read), and so does waitingUnkeyedSince.
  Result<std::vector<WaitingEnvelope>> waitingFor(const SenderKeyRef& key, int64_t limit, int64_t maxBytes);
  // A waiting message can open once its key is stored and its group is stored, active and lists its sender.
  // The keys that messages wait for and that can open now.
  Result<std::vector<SenderKeyRef>> waitedKeysOpenable();
  // The keys that messages of one group wait for, and the senders of those messages.
  Result<std::vector<SenderKeyRef>> waitedKeysOf(std::string_view groupId);
  Result<std::vector<std::string>> waitingSendersOf(std::string_view groupId);
  // The first `limit` messages that arrived at or before `arrivedMs` and still cannot open, oldest first.
  Result<std::vector<WaitingEnvelope>> waitingUnopenableSince(int64_t arrivedMs, int64_t limit, int64_t maxBytes);
  Error deleteWaiting(int64_t id);
  // Deletes the messages of a group that wait (only `username`'s when given); says how many went.
  Result<int64_t> dropWaitingOf(std::string_view groupId, std::optional<std::string_view> username);
  // Traces of messages given up while their group was not stored: addTrace keeps one unless its sender holds
  // kWaitTracesPerSender already (says whether it did); hasTraces says whether a group has any, tracesOf reads
  // a group's, oldest first, and dropTraces deletes them. pruneSecrets deletes those a week old.
  Result<bool> addTrace(const WaitTrace& trace, int64_t atMs);
  Result<bool> hasTraces(std::string_view groupId);
  Result<std::vector<WaitTrace>> tracesOf(std::string_view groupId);
  Error dropTraces(std::string_view groupId);
  // How many messages wait, and the bytes of their envelopes.
  Result<std::pair<int64_t, int64_t>> waitingSize();
  // How far a sender key's messages were given up unread, at the end of their wait or at once past a bound:
  // noteKeyExpiry records that the message at `iteration` of `key` was given up at `atMs` (Unix ms), keeping the
  // furthest iteration and counting it, and trims its sender's notes to the newest kKeyExpiriesPerSender;
  // keyExpiry reads the note. keyChainMoved says that the key's chain now stands at `chain` (its next step),
  // having walked `spent` steps past the usual gap: the note goes once the chain is past its furthest step,
  // and otherwise counts `spent` fewer messages. A note also goes with its device's revocation, by
  // dropKeyExpiry, or by pruneSecrets a week after it was last written or, unless it is a member's, when more
  // than `keyExpiriesKept` notes that are not members' are newer.
  Error noteKeyExpiry(const SenderKeyRef& key, uint32_t iteration, int64_t atMs);
  Result<std::optional<KeyExpiry>> keyExpiry(const SenderKeyRef& key);
  Error keyChainMoved(const SenderKeyRef& key, uint32_t chain, int64_t spent);
  Error dropKeyExpiry(const SenderKeyRef& key);
  // The received sender key with its note, read together (ErrNotFound without the key): opening a message
  // costs no read of its own for the note.
  Result<SenderKeyToOpen> senderKeyToOpen(const SenderKeyRef& key);

  // Drops old skipped message keys from every stored state, deletes superseded received sender keys and old
  // notes of ended waits and traces a week old.
  Error pruneSecrets(std::chrono::system_clock::time_point now, const Pruners& pruners,
                     int64_t keyExpiriesKept = kKeyExpiriesKept);

  // Conversations.
  Error upsertConversation(const Conversation& c);
  Result<Conversation> getConversation(std::string_view convId);
  Result<std::vector<Conversation>> listConversations();
  // One more unread message, when its server time lies after the read mark.
  Error bumpUnread(std::string_view convId, int64_t serverTs);
  // Ahead of conversation deletion and read marking, which will use them.
  Error deleteConversation(std::string_view convId);
  // The newest server time among the conversation's incoming messages (0 when there are none): the read mark
  // that covers every one of them.
  Result<int64_t> newestIncomingTS(std::string_view convId);
  // Moves the read mark forward (never back) and counts the incoming messages after it again.
  Result<bool> setReadTS(std::string_view convId, int64_t ts);

  // Messages.
  Result<bool> insertMessage(const Message& m);
  Result<Message> getMessage(std::string_view msgId);
  Result<bool> setMessageStatus(std::string_view msgId, MessageStatus status);
  // Ahead of message revocation, which will use them.
  Error deleteMessage(const Message& m);
  Error markRevoked(std::string_view msgId, std::string_view senderUser);
  // Ahead of attachments, which will use them.
  Error setAttachmentFailed(std::string_view msgId);
  Error setMessageExtra(std::string_view msgId, ByteView extra);
  // Messages whose folded text or label contains the folded text (see fold.h), newest first. A text longer
  // than kMaxSearchText is ErrInvalidArgument.
  Result<std::vector<Message>> searchMessages(std::string_view convId, std::string_view text, int64_t limit);
  Result<std::vector<Message>> listMessages(std::string_view convId, int64_t beforeTs, std::string_view beforeId,
                                            int64_t limit);
  // Ahead of read receipts, which will use it.
  // The incoming messages after a read mark that can be read (not placeholders), in the order the server
  // took them in.
  Result<std::vector<Message>> unreadIncoming(std::string_view convId, int64_t since);
  // Ahead of history synchronisation between own devices, which will use them.
  Result<std::vector<Message>> messagesAfter(int64_t afterTs, std::string_view afterId, int64_t limit);
  Result<uint64_t> countMessages();
  Result<int64_t> newestTS();

  // Attachment bytes.
  Error putAttachmentData(std::string_view msgId, ByteView data);
  Result<Bytes> attachmentData(std::string_view msgId);

  // Profiles of other users, and the own profile version last sent to each.
  Result<bool> putProfile(std::string_view username, ByteView avatar, uint64_t version);
  Result<Profile> profile(std::string_view username);
  Result<uint64_t> profileSent(std::string_view username);
  Error setProfileSent(std::string_view username, uint64_t version);

  // Outbox, in id order; ids are never reused.
  Result<int64_t> enqueueOutbox(ByteView payload);
  Result<std::vector<OutboxItem>> listOutbox();
  // The ids of the first `limit` rows queued before row `id`, in order.
  Result<std::vector<int64_t>> outboxIdsBefore(int64_t id, int64_t limit);
  Error deleteOutbox(int64_t id);

  // Replay guard: true only the first time a key is marked. `serverMs` is when the server took the envelope
  // in (0 when unknown); the key is kept at least until the guard's clock, the latest such time recorded, has
  // passed it by the horizon given to pruneSeen.
  Result<bool> markSeen(std::string_view key, int64_t serverMs = 0);
  // Forgets up to `limit` of the oldest keys recorded more than `horizonMs` of server time before the newest
  // one; the newest kSeenKept keys stay whatever their age. Returns how many went.
  Result<int64_t> pruneSeen(int64_t horizonMs, int64_t limit);

  // Runs fn as one part of the transaction that can fail alone: when fn fails, everything it did is undone
  // and fn's error returned, while what the transaction did before stays and it goes on. Parts do not nest.
  Error part(const std::function<Error()>& fn);

 private:
  friend class Store;
  friend struct TxAccess;
  Tx(sqlite3* db, const base::Context* ctx) : db_(db), ctx_(ctx) {}

  sqlite3* db_;
  const base::Context* ctx_;
};

// Whether opening may create the database file: at onboarding it may; when an account that exists is
// unlocked, a missing file is lost data, and an empty database in its place would hide that.
enum class OpenMode { CreateIfMissing, Existing };

// The one-time indexing of the messages a database from before the search index already holds, inside the
// migration that adds the index (about 9 s per million messages, more on a busy machine). It runs `batch`
// messages at a time, all in the migration's one transaction, so a crash or a failure leaves the database as
// it was. When it takes more than one batch, `report` is called on the opening thread after each batch with
// (messages indexed, messages to index): rising, the last call with done == total.
//
//   store::IndexProgress progress{.report = [&](uint64_t done, uint64_t total) { show(done, total); }};
//   auto st = store::Store::open(path, key, store::OpenMode::Existing, progress);
struct IndexProgress {
  static constexpr uint64_t kBatch = 20000;
  std::function<void(uint64_t done, uint64_t total)> report;  // may be empty
  uint64_t batch = kBatch;                                    // 0 counts as 1
};

class Store {
 public:
  // Opens (or with CreateIfMissing creates) the database at `path` under the 32-byte key and brings its schema
  // to the current version, reporting a long indexing through `progress`. The caller keeps and overwrites its
  // own copy of the key. A failure leaves nothing open; with Existing, a missing file is ErrLocalDataMissing
  // and nothing is created.
  static Result<Store> open(const std::filesystem::path& path, ByteView key, OpenMode mode = OpenMode::CreateIfMissing,
                            const IndexProgress& progress = {});

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // Runs fn in one transaction: commits when fn succeeds, rolls back and returns fn's error otherwise (also
  // when fn throws, the exception going on to the caller). Waits while another transaction holds the
  // connection; if ctx ends first, fn does not run. If ctx ends while the transaction is open, its further
  // statements fail and it rolls back. fn must not call tx of the same store.
  Error tx(const base::Context& ctx, const std::function<Error(Tx&)>& fn);

  // Gives the pages the connection keeps decrypted in its cache (up to 64 MiB) back to the heap: for after a
  // large catch-up, when they are unlikely to be read again soon; they are read and decrypted again as needed.
  // Waits while a transaction holds the connection.
  void releaseMemory();

  // Closes the connection. Later calls of tx fail with ErrClosed.
  Error close();

 private:
  friend struct StoreAccess;
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorl::store
