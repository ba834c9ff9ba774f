#pragma once
// Helpers shared by the engine's source files and its tests; not part of the engine's interface.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/secret.h"
#include "core/engine/engine.h"

namespace quorl::engine {

inline constexpr auto kRequestTimeout = std::chrono::seconds(20);
inline constexpr auto kTickPeriod = std::chrono::seconds(60);
inline constexpr auto kResetInterval = std::chrono::seconds(60);
inline constexpr size_t kMaxDeferred = 1000;
// Group messages that wait for their sender key, in the store: at most this many, of this many bytes, for this
// long each; opened or given up a batch at a time, which holds at most so many bytes of them (and one more).
// The bounds are far past the server's push window (4,096), so that a backlog of one group's messages whose
// key is lost still waits whole.
inline constexpr int64_t kMaxWaitingForKey = 100'000;
inline constexpr int64_t kMaxWaitingForKeyBytes = int64_t{256} << 20;
inline constexpr auto kKeyWait = std::chrono::minutes(10);
inline constexpr int64_t kKeyWaitBatch = 200;
inline constexpr int64_t kKeyWaitBatchBytes = 4 << 20;
// No one may fill the table for everyone else: only a member of a stored, active group, anyone whose membership
// its stored member list does not show yet (the state that adds them may come after their first messages), or
// anyone in a group not stored yet (its state may come after its first messages), has a message wait, and then
// only within shares of the bounds: 1/kKeyWaitSenderShare for each sender (all their groups and devices
// together), 2/kKeyWaitSenderShare for each stored group, 1/kKeyWaitUnknownGroupShare for each group not
// stored, and 1/kKeyWaitUnknownShare for all groups not stored together, so that strangers never crowd out the
// members of a stored group. Inside each group's share every sender keeps a reserve of 1/kMaxGroupMembers of
// it, so that two members filling their group's share leave the others room. Filling the whole table takes
// five senders at their share (strangers in groups not stored count among them with at most a quarter of it),
// so four accounts can never make a member's message be given up at once. A sender's backlog of one group's
// messages past the server's push window still waits whole, in a stored group or not (5,000 rows each).
inline constexpr int64_t kKeyWaitSenderShare = 5;
inline constexpr int64_t kKeyWaitUnknownGroupShare = 20;
inline constexpr int64_t kKeyWaitUnknownShare = 4;
// The shares of a table bounded to `rows` rows and `bytes` bytes for a message of a stored group or not.
store::WaitShares keyWaitShares(int64_t rows, int64_t bytes, bool knownGroup);
// A group whose messages wait for it is checked with the server again after these delays, doubling: a pending
// state that the server has not confirmed yet, a sender the stored member list does not show.
inline constexpr auto kGroupCheckFirst = std::chrono::seconds(1);
inline constexpr auto kGroupCheckMax = std::chrono::seconds(60);
// A job the engine thread posts to itself when its queue is full goes in after this.
inline constexpr auto kPostRetry = std::chrono::milliseconds(100);
// Deliveries already waiting when one is handled go into its transaction, up to this many: enough that a long
// queue costs a commit per few hundred texts, few enough that its first texts show within a fraction of a
// second.
inline constexpr size_t kIntakeBatch = 400;
// A catch-up of at least this many envelopes leaves memory behind: pages in the store's cache, and heap the
// allocator keeps for the next peak. It is given back once no delivery has come for kReleaseMemoryQuiet.
inline constexpr size_t kReleaseMemoryAfter = 10'000;
inline constexpr auto kReleaseMemoryQuiet = std::chrono::seconds(2);
// The replay guard forgets an envelope once the server's clock, as the envelopes taken in since show it, has
// moved on by this much. A server delivers again only what was not acknowledged, and first on the next
// connection, ahead of what it took in later, so a repeat comes long before that; the newest keys stay
// regardless (store::kSeenKept). Forgotten a bounded number at a time, so that one maintenance tick stays short.
inline constexpr auto kReplayHorizon = std::chrono::hours(24 * 7);
// A server refuses a log-in whose time is further than this from its own clock, so while connected the two
// agree within it. The replay guard reads a server time further ahead of the device's clock (a server's clock
// gone wrong, or a server that lies) as the device's time plus this: one stamp far in the future would
// otherwise make it forget at once what it must still catch, and never forget anything recorded after.
inline constexpr auto kLogInClockSkew = std::chrono::minutes(5);
inline constexpr int64_t kReplayPrunedPerTick = 5000;
inline constexpr int kFanoutRounds = 3;
// A device list fetched for a send serves the sends after it for this long (a burst of texts asks once), unless
// the server says it changed: a push about the user, a device mismatch, a new connection.
inline constexpr auto kDeviceListFresh = std::chrono::seconds(10);
inline constexpr size_t kMaxTextBytes = 16384;
inline constexpr size_t kMaxMsgIDBytes = 64;

// Within a shared transaction of the intake: this envelope needs a transaction of its own.
inline constexpr base::Sentinel ErrLoneEnvelope{"engine: envelope handled on its own"};

// ---- outbox ----

// The content bytes followed by the msg_id field written by hand (the last occurrence of a field wins, so a
// reader sees this id), then block-padded. The intermediate buffer is wiped.
base::SecretBytes padWithMsgID(std::span<const uint8_t> content, std::string_view msgId);
// A version-7 UUID (Unix milliseconds in the high bits, random below) in its 36-character lower-case form.
std::string uuidV7(int64_t unixMs, std::span<const uint8_t, 10> random);
// Whether the outbox drops an item that failed with this error instead of retrying it.
bool permanent(const base::Error& err);
std::string stuckMessage(int count, const OutboxItem& item);
std::string dropMessage(const OutboxItem& item);
// The drop text of a row that does not parse as an item: it names the row's kind when it has one.
std::string unreadableDropMessage(std::span<const uint8_t> payload);
// The drop text for a row whose item does not parse (its kind, message and recipients are unknown).
inline constexpr std::string_view kUnreadableDropMessage = "outbox item could not be sent and was dropped";
// Sorted by bytes, without duplicates; the argument is not changed.
std::vector<std::string> uniqueSorted(std::vector<std::string> v);
// The stored name of a kind ("fanout", "single", "group" or "attach"), and the kind a stored name stands for:
// any other name is an ErrBadJson error.
std::string_view outboxKindName(OutboxKind kind);
base::Result<OutboxKind> outboxKindFromName(std::string_view name);
// The item's JSON text (keys in fixed order, empty optional keys left out), and its parse.
base::Result<base::SecretBytes> marshalItem(const OutboxItem& item);
base::Result<OutboxItem> parseItem(std::span<const uint8_t> json);

// ---- conversations ----

// The stored conversation with this id; an id that names none is an ErrInvalidArgument "unknown conversation".
base::Result<store::Conversation> knownConversation(store::Tx& t, std::string_view convId);

// ---- id lists in the key-value table ----

// Ids kept under one key, joined by line feeds; an absent key reads as no ids.
base::Result<std::vector<std::string>> readIdList(store::Tx& t, std::string_view key);
base::Error writeIdList(store::Tx& t, std::string_view key, const std::vector<std::string>& ids);

// ---- settings ----

// The account's settings as the engine reads them.
struct Settings {
  bool readReceipts = true;
  bool presenceVisible = true;
};
// Both settings are on unless stored otherwise. A stored record that does not decode is an error; `out` then
// holds what was decoded before it, the defaults elsewhere.
base::Error loadSettings(store::Tx& t, Settings& out);

// ---- sessions ----

// The control message that resets the pairwise session with one device, and whether queued content bytes
// are exactly that message (which is sent on a new session).
content::Content sessionReset();
bool isSessionReset(std::span<const uint8_t> content);

// ---- events ----
apipb::Event evMessage(const store::Message& m);
apipb::Event evMessageUpdated(const store::Message& m);
apipb::Event evConv(const store::Conversation& c);
apipb::Event evGroup(const store::Group& g);

// ---- incoming ----
// When the server took an envelope in, in Unix ms: one clock for every sender, so what compares the age of a
// message (read marks, typing) never depends on a sender's clock. An envelope that lacks it takes its arrival
// here instead.
int64_t serverTime(const wire::Envelope& env, int64_t arrivalMs);
// The server time of an envelope, never more than the log-in's allowed skew past this device's own clock: what
// the replay guard notes, and the order of a sender's keys.
int64_t guardTime(const wire::Envelope& env, int64_t nowMs);

// ---- text checks ----
// At most maxBytes bytes of valid UTF-8.
bool validText(std::string_view s, size_t maxBytes);
// A message id as peers make them: 1 to 64 bytes of ASCII letters, digits, '-' and '_' (ours are UUIDs).
bool validMsgID(std::string_view s);

// ---- profiles and user search ----
inline constexpr size_t kMaxAvatarBytes = 65536;
// The search text as sent: trimmed, NFKC, lower case; none when it cannot start a username.
std::optional<std::string> searchQuery(std::string_view typed);
// 1 to 10 results; 0 or more than 10 asks for 10.
uint32_t searchLimit(uint32_t limit);

// ---- groups ----
// What the stored group lacks for a message of `sender` to open in it.
base::Result<GroupWait> groupWait(store::Tx& t, std::string_view groupId, std::string_view sender);
// Whether a state of this group waits for the server's confirmation.
base::Result<bool> isPendingGroup(store::Tx& t, std::string_view groupId);
inline constexpr size_t kMaxGroupMembers = 50;  // the creator included
inline constexpr size_t kMaxGroupName = 64;     // code points, after trimming
inline constexpr size_t kMaxPendingGroups = 20;
// The list without every element equal to s; absent stays absent.
std::optional<std::vector<std::string>> without(const std::optional<std::vector<std::string>>& list,
                                                std::string_view s);
// Unicode white space dropped at both ends.
std::string trimGroupName(std::string_view name);
// The own username and the normalised names, sorted and de-duplicated; at most kMaxGroupMembers.
base::Result<std::vector<std::string>> normalizeMembers(std::string_view own, const std::vector<std::string>& names);
// Why a received group state breaks a limit that every creator's engine keeps (more than kMaxGroupMembers
// members, a name beyond kMaxGroupName code points, a member that is not a normalised username);
// none when it keeps them all. Such a state is refused, never stored.
std::optional<std::string_view> groupStateBeyondLimits(const content::GroupState& state);
// What the server's member list makes of a stored group: it only removes members and deactivates; none when
// nothing changes (also for an absent record or one naming another creator).
std::optional<store::Group> applyServerMembers(const wire::GroupInfo* server, std::string_view own,
                                               const store::Group& stored);
// SHA-256 over the sorted "user/device" texts joined with line feeds, in lower-case hex.
std::string targetsHash(const std::vector<Target>& targets);

// ---- attachments and stickers ----
inline constexpr size_t kBlobPiece = 524'288;         // one request's share of a blob, both ways
inline constexpr uint64_t kMaxBlobSize = 21'037'056;  // 20 MiB and 64 KiB: what a download accepts
// Downloads that run at once, each holding a whole blob and its plaintext (up to 40 MiB); the rest wait in
// line, so that what peers send never sets the memory a device needs. Uploads go one at a time anyway: the
// outbox waits for each.
inline constexpr size_t kMaxDownloads = 3;
inline constexpr size_t kMaxFileName = 255;
inline constexpr size_t kMaxMime = 128;
inline constexpr size_t kMaxThumbnail = 16'384;
inline constexpr size_t kMaxCaption = 4'096;
inline constexpr size_t kMaxWaveform = 64;
inline constexpr size_t kMaxBlobID = 64;
inline constexpr size_t kMaxStickerField = 64;
inline constexpr size_t kMaxStickerEmoji = 32;
// The largest picture side and voice-note length shown as a sender states them.
inline constexpr uint32_t kMaxShownSide = 65'535;
inline constexpr uint32_t kMaxShownDurationMs = 300'000;
// The message fields (kind, body, label, extra) of a received pointer or sticker; none when it is refused.
// A pointer of an unknown kind becomes a text showing its caption; a waveform longer than 64 bytes is cut.
std::optional<store::Message> attachmentMessage(const content::Attachment& a);
std::optional<store::Message> stickerMessage(const content::Sticker& s);
// The attachment pointer kept in a file, image or voice message's extra data.
base::Result<content::Attachment> pointer(const store::Message& m);
// Received images and voice notes whose automatic download has not ended, kept in the store so that a lock
// or a restart in the middle does not lose them: noted with the message's arrival, ended when the bytes are
// stored, the download fails for good, or the message is gone.
base::Result<std::vector<std::string>> autoDownloads(store::Tx& t);
base::Error noteAutoDownload(store::Tx& t, const std::string& msgId);
base::Error endAutoDownload(store::Tx& t, const std::string& msgId);

// ---- small conversions ----
inline std::string str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
inline std::span<const uint8_t> bytes(const std::string& s) { return base::bytesOf(s); }
std::string deviceKey(std::string_view user, std::string_view device);  // "user/device"
std::optional<uint32_t> readBe32(std::span<const uint8_t> b);

// Test access to the engine's internals.
class EngineTestPeer;

}  // namespace quorl::engine
