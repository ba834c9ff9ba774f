#pragma once
// The messaging engine of one unlocked account. One thread (Run) owns all of its state; every server push,
// changing command, timer and background result reaches it as a job on one bounded queue, so the engine's
// logic runs strictly one job at a time.
//
// Every change is made in one store transaction through `change`, which hands the code inside an `Effects`
// record: the events and follow-up work it collects leave the engine only after the transaction committed,
// and nothing is emitted while a transaction is open (emit refuses to).
//
//   auto eng = engine::Engine::New(std::move(deps));
//   std::thread t([&] { eng->Run(runCtx); });
//   auto msg = eng->Do(ctx, [&](const base::Context& rc) { ... eng->SendText(rc, "bob", "hi") ... });

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/v1/api.pb.h"
#include "content/v1/content.pb.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/sync.h"
#include "core/engine/errors.h"
#include "core/engine/net.h"
#include "core/engine/timers.h"
#include "core/identity/identity.h"
#include "core/session/x3dh.h"
#include "core/store/store.h"
#include "wire/v1/wire.pb.h"

namespace quorl::audio {
class Port;
}
namespace quorl::netx {
struct Proxy;
}
namespace quorl::call {
struct MediaConfig;
struct SendKey;
}  // namespace quorl::call

namespace quorl::engine {

namespace wire = quorl::wire::v1;
namespace content = quorl::content::v1;
namespace apipb = quorl::api::v1;

using base::Context;
using base::Error;
using base::Result;

using SystemTime = base::WallTime;

class CallMedia;
using Job = std::function<void(const Context&)>;
using session::Bundle;

// The own account and device; never changed while the engine runs.
struct SelfInfo {
  std::string Username;
  base::Bytes IKSignPub;  // account identity public key, 32 bytes
  uint32_t KDFVersion = 0;
  wire::DeviceRecord Record;  // the own signed device record
  identity::Device Device;    // this device with its private keys
};

// What the engine is built from. Store, Net and Self are required; every other field has a default.
struct Deps {
  store::Store* Store = nullptr;  // not owned; outlives the engine
  std::shared_ptr<engine::Net> Net;
  SelfInfo Self;
  // Absent: events are dropped. Each event is handed over, so the engine keeps no copy of a text it reports.
  std::function<void(apipb::Event)> Emit;
  std::shared_ptr<base::Clock> Clock;               // absent: the real one
  std::optional<base::Logger> Log;                  // absent: the process's default logger
  std::chrono::milliseconds HistoryOfferWait{0};    // 0: 1 s
  std::chrono::milliseconds HistoryPullTimeout{0};  // 0: 15 s
  int HistoryChunkSize = 0;                         // 0: 500
  std::chrono::milliseconds CallRingTimeout{0};     // 0: the calls layer's default
  std::chrono::milliseconds CallRatchetInterval{0};
  std::shared_ptr<audio::Port> Audio;                      // absent: a new empty port
  std::function<std::optional<netx::Proxy>()> MediaProxy;  // absent: no proxy
  // Test seams beyond the core interface's fields: randomness of message ids and the timer source.
  std::function<void(std::span<uint8_t>)> Random;  // absent: the system's secure source
  std::shared_ptr<engine::Timers> Timers;          // absent: one timer thread of the engine's own
  // Envelopes taken in after which the memory of the intake is given back once deliveries pause (0: 10,000).
  size_t ReleaseMemoryAfter = 0;
  // Group messages that may wait for their sender key at once (0: 100,000); their bytes, every share of the
  // table and the notes of given-up keys kept for others than members scale with it.
  int64_t KeyWaitRows = 0;
  // Test seams of history serving: after the commit that queued a chunk, before and after its flush.
  std::function<void()> OnPullReceived;
  std::function<void()> OnChunkServed;
  // Test seams of calls: how a call's media is made (absent: the real media session), and how the calls
  // layer runs its background work (absent: a thread of its own per task, joined when the engine goes).
  std::function<base::Result<std::shared_ptr<CallMedia>>(call::MediaConfig)> NewMedia;
  std::function<void(std::function<void()>)> Spawn;
};

// The events and follow-up work collected inside one store transaction.
class Effects {
 public:
  void event(apipb::Event e) { events_.push_back(std::move(e)); }
  void after(Job fn) { after_.push_back(std::move(fn)); }
  const std::vector<apipb::Event>& events() const { return events_; }
  // What was collected so far, and the undoing of what was collected after it (a part rolled back).
  struct Mark {
    size_t events = 0;
    size_t after = 0;
  };
  Mark mark() const { return {events_.size(), after_.size()}; }
  void undo(const Mark& m) {
    events_.resize(std::min(events_.size(), m.events));
    after_.resize(std::min(after_.size(), m.after));
  }

 private:
  friend class Engine;
  std::vector<apipb::Event> events_;
  std::vector<Job> after_;
};

// What an outbox item sends: content to every device of the recipients, a control message to one device,
// a group message, or an attachment. Stored by name (outboxKindName) in the item's JSON.
enum class OutboxKind { Fanout, Single, Group, Attach };

// What a received group message's group lacks for it to open: nothing, this device's own membership (left or
// removed), the sender's place in the stored member list, or the group's state itself (not stored, or pending
// until the server confirms it).
enum class GroupWait { Ready, Inactive, NotListed, NotStored };

// An outbox item: what one outbox row asks to be sent (its JSON form is the row's payload).
struct OutboxItem {
  OutboxKind kind = OutboxKind::Fanout;
  std::string msgId;
  std::vector<std::string> recipients;
  std::string user;
  std::string device;
  std::string groupId;
  base::SecretBytes content;  // the serialised Content, unpadded
};

// One attachment to send. The views must stay valid while the command runs; the core interface fills every
// field but the duration and the waveform, which only voice notes carry.
struct AttachmentSpec {
  apipb::MessageKind kind = apipb::MSG_FILE;  // MSG_FILE, MSG_IMAGE or MSG_VOICE
  std::span<const uint8_t> data;              // 1 byte to 20 MiB
  std::string_view fileName;                  // at most 255 bytes of UTF-8, may be empty
  std::string_view mime;                      // at most 128 bytes of UTF-8, may be empty
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> thumbnail;  // at most 16 KiB
  std::string_view caption;            // at most 4 KiB of UTF-8
  uint32_t durationMs = 0;
  std::span<const uint8_t> waveform;  // at most 64 bytes
};

// One peer device.
struct Target {
  std::string user;
  std::string dev;
  bool operator<(const Target& o) const { return std::tie(user, dev) < std::tie(o.user, o.dev); }
  bool operator==(const Target& o) const = default;
};

// Each user's device records.
using DeviceTable = std::map<std::string, std::vector<wire::DeviceRecord>>;

// The first keys of a freshly provisioned device.
struct Provisioned {
  SelfInfo Self;
  wire::SignedPreKey SPK;
  std::vector<wire::OneTimePreKey> OPKs;
};

class CallRuntime;
struct CallEntry;
struct CallSession;
struct Participant;
struct HistoryState;

class Engine {
 public:
  // Fills the defaults and creates the queue and signals; starts nothing, touches neither store nor network.
  static std::unique_ptr<Engine> New(Deps deps);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The engine thread's body; returns when the context ends. Called once.
  void Run(const Context& ctx);
  // Runs fn on the engine thread with the engine's run context and waits for its error. The caller's end gives
  // its context's error; a stopped engine gives ErrEngineStopped. A job queued before the caller gave up still
  // runs.
  Error Do(const Context& ctx, std::function<Error(const Context&)> fn);
  // The server session's callbacks: each posts one job (waiting while the queue is full, dropped once stopped).
  void HandlePush(wire::Push push);
  void OnConnected();
  // Posts a job from any thread; dropped once the engine has stopped.
  void enqueue(Job job);
  // Asks for an outbox flush without waiting; several kicks before the next wake-up make one flush.
  void kick();
  // The only roads to the server: ErrOffline at once while offline, 20 s per request, a response with an error
  // code as a server error. Safe from any thread. post sends without waiting for the answer, which it never
  // sees: only for requests whose loss costs nothing but a repeat.
  Result<wire::Response> call(const Context& ctx, const wire::Request& req);
  Error post(const wire::Request& req);

  // ---- commands (engine thread, through Do) ----
  Result<store::Conversation> StartDirect(const Context& ctx, std::string_view username);
  Result<store::Message> SendText(const Context& ctx, std::string_view convId, std::string_view text);
  // Attachments: the message is stored at once with its bytes (own, sending, downloaded); the bytes are sealed
  // and uploaded in the background, then the message goes out. Progress arrives as attachment_progress
  // events, the outcome as message_updated.
  Result<store::Message> SendAttachment(const Context& ctx, std::string_view convId, const AttachmentSpec& spec);
  // A voice note from 48 kHz mono samples (1 sample to 5 minutes).
  Result<store::Message> SendVoice(const Context& ctx, std::string_view convId, std::span<const int16_t> samples);
  Result<store::Message> SendSticker(const Context& ctx, std::string_view convId, std::string_view pack,
                                     std::string_view stickerId, std::string_view emoji);
  // Starts the download of a received attachment and returns; nothing to do for one already downloaded.
  // Progress arrives as attachment_progress events, the outcome as one message_updated.
  Error DownloadAttachment(const Context& ctx, std::string_view msgId);
  Result<std::vector<apipb::Device>> ListDevices(const Context& ctx);
  Error RevokeDevice(const Context& ctx, const identity::Identity& account, std::string_view deviceId);
  // Calls. At most one call is live (joined and not ended) at a time; a ringing invite may stand beside it.
  // Places a call in a direct or group conversation; in a group whose call is running, joins that call.
  Result<apipb::CallInfo> StartCall(const Context& ctx, std::string_view convId);
  // Answers a ringing call, or joins a group call that was announced.
  Result<apipb::CallInfo> AcceptCall(const Context& ctx, std::string_view callId);
  Error RejectCall(const Context& ctx, std::string_view callId);
  // A ringing call is rejected; any other ends with "hangup".
  Error Hangup(const Context& ctx, std::string_view callId);
  // Remembered in any state; a ringing call's media takes it when it starts.
  Result<apipb::CallInfo> SetMute(const Context& ctx, std::string_view callId, bool muted);
  Result<apipb::CallStatsResult> CallStats(const Context& ctx, std::string_view callId);
  // Hangs up every joined call and ends every other one with "locked", within 3 s: a ringing one stops here
  // only, telling nobody, so the account's other devices still ring. Run before the engine is stopped.
  // Always succeeds.
  Error HangupAll(const Context& ctx);
  // The own avatar (at most 64 KiB; empty removes it) with a new, always larger version, sent to every contact.
  Error SetAvatar(const Context& ctx, std::span<const uint8_t> avatar);
  // On a read or decoding error `out` still holds what was read, the defaults (both on) elsewhere.
  Error GetSettings(const Context& ctx, apipb::Settings& out);
  // Stores both settings whole (absent: both off), announces the presence anew and returns what was stored.
  Result<apipb::Settings> SetSettings(const Context& ctx, const apipb::Settings* settings);
  Result<apipb::PresenceList> GetPresence(const Context& ctx, const std::vector<std::string>& usernames);
  // Usernames starting with the folded query, in the server's order; a query that cannot start a username
  // gives none without asking.
  Result<std::vector<std::string>> SearchUsers(const Context& ctx, std::string_view query, uint32_t limit);
  // Read marks, typing, revocation and conversation deletion.
  Error MarkRead(const Context& ctx, std::string_view convId);
  Error SetTyping(const Context& ctx, std::string_view convId, bool typing);
  Error RevokeMessage(const Context& ctx, std::string_view msgId);
  Error DeleteConversation(const Context& ctx, std::string_view convId);
  // Fingerprints: the own ones always; with a username also that user's, fetched fresh (needs a connection).
  Result<apipb::SecurityInfo> GetSecurity(const Context& ctx, std::string_view username);
  // Marks the user's identity verified when the typed code (white space and case ignored) is theirs; any other
  // code, or no user, is ErrPinnedIdentityMismatch and changes nothing.
  Error VerifyIdentity(const Context& ctx, std::string_view username, std::string_view fingerprint);
  Error SetRequireVerified(const Context& ctx, bool on);
  // Lets the own device with this code take the history for one hour, and offers it the history at once.
  Error ApproveHistory(const Context& ctx, std::string_view deviceId, std::string_view fingerprint);
  // Groups: the creator's operations change the server first, then publish a new signed state to every member.
  Result<store::Conversation> CreateGroup(const Context& ctx, std::string_view name,
                                          const std::vector<std::string>& members);
  Error AddMember(const Context& ctx, std::string_view groupId, std::string_view username);
  Error RemoveMember(const Context& ctx, std::string_view groupId, std::string_view username);
  // Also counts as done when the server no longer lists the own user.
  Error LeaveGroup(const Context& ctx, std::string_view groupId);

  const SelfInfo& self() const { return self_; }
  store::Store& store() { return *st_; }
  // Closed once Run has returned.
  const base::DoneSignal& done() const { return done_; }

 private:
  friend class EngineTestPeer;
  explicit Engine(Deps deps);

  struct HeadState {
    int64_t id = 0;
    int fails = 0;
    bool reported = false;
  };

  // ---- core ----
  SystemTime now() const { return clock_->wallNow(); }
  int64_t nowMs() const;
  // Hands the events over (an initializer list would copy them and leave the copies unwiped).
  void emit(std::vector<apipb::Event> events);
  void emit(apipb::Event e) {
    std::vector<apipb::Event> one;
    one.push_back(std::move(e));
    emit(std::move(one));
  }
  void emitError(apipb::ApiError code, std::string text);
  // One store transaction; refuses to nest.
  Error tx(const Context& ctx, const std::function<Error(store::Tx&)>& fn);
  // One store transaction with its effects: after the commit, `committed` (the acknowledgement of an
  // envelope) runs first, then the events are emitted and the follow-ups run, in collection order. The outbox
  // rows already sent and not yet settled are settled in it too.
  Error change(const Context& ctx, const std::function<Error(store::Tx&, Effects&)>& fn,
               const std::function<void()>& committed = {});
  void release(const Context& ctx, Effects& fx);
  bool pushJob(Job job, const base::Waitable* stop);
  void armTick();
  void onConnected(const Context& ctx);
  void handlePush(const Context& ctx, const wire::Push& push);
  void maintainSecurity(const Context& ctx);

  // ---- outbox and fan-out ----
  std::string newMsgID();
  // `rowId`, when given, learns the new row's id.
  Error enqueueContent(store::Tx& tx, const content::Content& c, OutboxItem& item, int64_t* rowId = nullptr);
  // Inside the transaction that queues a direct text as row `rowId`: when the row is next in line, the engine
  // is connected and every device of a fresh list has a session, the text is sealed here, so that its
  // session advance commits with the text and the flush only sends it. Best effort: otherwise the flush seals
  // it as always.
  void sealAhead(store::Tx& t, int64_t rowId, const OutboxItem& item, Effects& fx);
  void flushOutbox(const Context& ctx);
  // The engine loop's flush: the rows it sends stay unsettled, for the caller to fold or settle.
  void flushFromLoop(const Context& ctx);
  Error sendItem(const Context& ctx, const OutboxItem& item);
  Error sendFanout(const Context& ctx, const std::string& msgId, const std::vector<std::string>& recipients,
                   std::span<const uint8_t> content);
  // A fan-out goes to every device of the recipients and of the own account, users sorted, but this one.
  std::vector<std::string> fanoutUsers(const std::vector<std::string>& recipients) const;
  std::vector<Target> fanoutTargets(const std::vector<std::string>& users, const DeviceTable& devices) const;
  // Seals the padded content to every target (from its bundle when it has no session) into `send`.
  Error sealFanout(store::Tx& t, const std::vector<Target>& targets, const std::map<Target, Bundle>& bundles,
                   std::span<const uint8_t> padded, wire::Send& send);
  Error sendSingle(const Context& ctx, const std::string& msgId, const std::string& user, const std::string& device,
                   std::span<const uint8_t> content);
  Result<wire::Request> prepareSingle(const Context& ctx, const std::string& msgId, const std::string& user,
                                      const std::string& device, std::span<const uint8_t> content);
  Result<wire::Request> buildSingle(const Context& ctx, const std::string& msgId, const std::string& user,
                                    const std::string& device, const Bundle* bundle, std::span<const uint8_t> content);
  void noteHeadFailure(int64_t rowId, const Error& err, const OutboxItem& item);
  // Sent and dropped rows leave the outbox, and their messages take their new status, with the engine's next
  // writing transaction (`change`) or, at the latest, in one transaction of their own (`settle`).
  struct Settled {
    int64_t rowId = 0;
    std::string msgId;
    std::optional<store::MessageStatus> status;  // absent: the row changes no message
  };
  bool unsettled(int64_t rowId) const;
  void settleStatus(store::Tx& t, const Settled& row, Effects& fx);
  void settleIn(store::Tx& t, const std::vector<Settled>& rows, Effects& fx);
  void settle(const Context& ctx);
  void scheduleRetry();
  void onRetry(const Context& ctx);

  // ---- incoming envelopes ----
  void handleEnvelope(const Context& ctx, const wire::Envelope& env);
  // The job of the delivery numbered `seq`: it and the deliveries queued right behind it (no other push
  // between) are handled together, unless an earlier job took it already.
  void takeDeliveries(const Context& ctx, uint64_t seq);
  // Counts envelopes taken in; after a large catch-up, once deliveries have paused, gives its memory back.
  void noteTaken(size_t n);
  void releaseMemory();
  // Envelopes in arrival order: runs of those that may share (see mayShare) in shared transactions, the rest one
  // by one.
  void handleEnvelopes(const Context& ctx, const std::vector<wire::Envelope>& envs);
  // Fetches, in one request, the device lists of the pairwise envelopes' senders whose device is not stored. A
  // failure leaves each envelope to look its sender up on its own.
  void lookUpSenders(const Context& ctx, const std::vector<wire::Envelope>& envs);
  // Handles envs[from, to) in one transaction and returns where it stopped: at `to`, or at the first envelope
  // that must be handled on its own. A failure rolls the whole run back and handles each on its own.
  size_t intakeBatch(const Context& ctx, const std::vector<wire::Envelope>& envs, size_t from, size_t to);
  // The transaction's work for one envelope. `batched`: a pairwise envelope that needs more than an ordinary
  // application (a placeholder, a reset, content with work beyond the store) fails with ErrLoneEnvelope, for
  // the caller to roll its part back and handle it on its own; a group envelope never does. A mismatched
  // msg_id fails with ErrMsgIDMismatch, batched or not.
  Error intakeOne(store::Tx& t, const wire::Envelope& env, const wire::DeviceRecord* rec, Effects& fx, bool batched);
  void deferEnvelope(const wire::Envelope& env);
  void ack(const std::vector<std::string>& msgIds);
  // `maxSkip`: how far ahead of its key's chain a group message may be, beyond the messages of that key that
  // this device gave up unread.
  Result<base::SecretBytes> decrypt(store::Tx& tx, const wire::Envelope& env, const wire::DeviceRecord* rec,
                                    uint32_t maxSkip);
  Error undecryptable(store::Tx& tx, const wire::Envelope& env, Effects& fx);
  Error apply(store::Tx& tx, const wire::Envelope& env, const wire::DeviceRecord* rec, content::Content& c,
              Effects& fx);
  Error applyChat(store::Tx& tx, const wire::Envelope& env, const content::Content& c, Effects& fx, store::Message m);
  // The decrypted content of an envelope, checked and applied; the plaintext is overwritten. `batched` as for
  // intakeOne.
  Error applyPlain(store::Tx& tx, const wire::Envelope& env, const wire::DeviceRecord* rec, base::SecretBytes& plain,
                   Effects& fx, bool batched);
  // Group envelopes whose sender key has not arrived wait for it in the store, acknowledged like any other: left
  // unacknowledged at the server they would hold back everything queued behind them there. Those of one key
  // open in its chain's order once it is here; those still without it after kKeyWait become placeholders. Both
  // go a batch at a time, a job each, so that other work runs between.
  // A group message waits the same way for its group's state and for its sender's place in the stored member
  // list, whichever of them comes last; it opens once all are here.
  // Stores one (inside its intake transaction), `group` saying what its group lacks; past the table's bounds
  // or its shares it is given up at once (giveUpWaiting), and in a group this device has left it is a
  // placeholder at once.
  Error waitForKey(store::Tx& tx, const wire::Envelope& env, const store::SenderKeyRef& key, uint32_t iteration,
                   GroupWait group, Effects& fx);
  // One batch of waiting messages in one transaction: those `rows` reads, each settled (false: it and the rest
  // wait on) and then gone from the table. True when more may wait (the batch was not empty).
  using WaitingRows = std::function<Result<std::vector<store::WaitingEnvelope>>(store::Tx&)>;
  using SettleWaiting =
      std::function<Result<bool>(store::Tx&, const store::WaitingEnvelope&, const wire::Envelope&, Effects&)>;
  bool waitingBatch(const Context& ctx, const WaitingRows& rows, const SettleWaiting& settle);
  // A waiting message whose wait is over: shown as one that could not be read (in a group not stored, a trace
  // of it is kept for when the group comes), and noted for its key.
  Error giveUpWaiting(store::Tx& tx, const store::WaitingEnvelope& w, const wire::Envelope& env, Effects& fx);
  // Opens what waits for a group that was just stored or grew: every key its messages wait for.
  void openGroupWaits(const Context& ctx, const std::string& groupId);
  // Placeholders for the traces of a group's messages given up before it was stored; the traces go.
  Error placeTraces(store::Tx& tx, const std::string& groupId, Effects& fx);
  // Opens one batch of the messages waiting for this key; true when more may wait. openWaiting goes on in
  // later jobs until none is left.
  bool openWaitingBatch(const Context& ctx, const store::SenderKeyRef& key);
  void openWaiting(const Context& ctx, const store::SenderKeyRef& key);
  // Opens the waiting messages of every key `list` names, each in jobs of its own.
  using KeyList = std::function<Result<std::vector<store::SenderKeyRef>>(store::Tx&)>;
  void openKeys(const Context& ctx, const KeyList& list);
  // Opens the waiting messages of every key that is here (after a restart, or a batch that failed).
  void openStoredKeys(const Context& ctx);
  // Makes placeholders of one batch of the messages that waited kKeyWait without their key; true when more may
  // be due. expireWaiting goes on in later jobs.
  bool expireWaitingBatch(const Context& ctx);
  void expireWaiting(const Context& ctx);
  // Posts a job from the engine thread, which must never wait for room in its own queue: when the queue is full,
  // a timer posts it once there is.
  void postFromEngine(Job job);

  // ---- pairwise sessions ----
  // Bundles for the targets without a session; with `renew`, also for those whose sending slot is not a
  // session this device started and the peer has yet to answer. encryptTo puts a session started from a
  // bundle in front of the slots already held.
  Result<std::map<Target, Bundle>> prepareSessions(const Context& ctx, const std::vector<Target>& targets,
                                                   bool renew = false);
  Result<Bundle> applyBundle(const Context& ctx, const std::string& user, const std::string& device,
                             const wire::Response& resp);
  struct Sealed {
    wire::EnvelopeType type = wire::ENVELOPE_UNSPECIFIED;
    std::string ciphertext;
  };
  Result<Sealed> encryptTo(store::Tx& tx, const std::string& user, const std::string& device, const Bundle* bundle,
                           std::span<const uint8_t> padded);
  Result<base::SecretBytes> decryptPairwise(store::Tx& tx, const wire::Envelope& env, const wire::DeviceRecord& rec);

  // ---- chats ----
  Result<store::Message> sendChat(const Context& ctx, const std::string& convId, content::Content k,
                                  std::optional<std::span<const uint8_t>> attachment, store::Message m);
  Error setStatus(store::Tx& tx, const std::vector<std::string>& ids, store::MessageStatus status,
                  const std::function<bool(const store::Message&)>& guard, Effects& fx);

  // ---- device directory ----
  Result<std::map<std::string, std::vector<wire::DeviceRecord>>> fetchDevices(const Context& ctx,
                                                                              const std::vector<std::string>& users);
  Result<std::map<std::string, std::vector<wire::DeviceRecord>>> applyDevices(const Context& ctx,
                                                                              const std::vector<std::string>& users,
                                                                              const wire::Response& resp);
  Result<wire::DeviceRecord> deviceRecord(const Context& ctx, const std::string& user, const std::string& device);
  // The device lists a send goes by: the ones fetched within kDeviceListFresh when every user has one (and
  // `refetch` is false), else fetched now.
  Result<DeviceTable> sendDevices(const Context& ctx, const std::vector<std::string>& users, bool refetch);
  // The lists fetched within kDeviceListFresh, when every user has one.
  std::optional<DeviceTable> freshDevices(const std::vector<std::string>& users) const;

  // ---- own devices ----
  void onOwnDeviceAdded(const Context& ctx, const wire::DeviceRecord* rec);
  // Sends every device removal the server has not confirmed yet again (after each connection).
  void retryRemovals(const Context& ctx);
  // The own-device removals the server has not confirmed yet, in their own transaction.
  Result<std::vector<wire::RevokeDevice>> pendingRemovals(const Context& ctx);
  // Forgets a removal request the server answered: removed (the device is then revoked here) or refused.
  Error forgetRemoval(const Context& ctx, const wire::RevokeDevice& removal, bool removed);
  Error applyDeviceSync(store::Tx& tx, const content::DeviceSync& sync, Effects& fx);

  // ---- prekeys ----
  void maintainPrekeys(const Context& ctx);
  void refillOPKs(const Context& ctx);
  // Sends the one-time prekeys the server has not confirmed, as long as they are stored.
  void uploadUnconfirmedOPKs(const Context& ctx);

  // ---- verification ----
  // The send check of the rule that sends only to verified identities (own username always passes); refuses
  // with unverifiedRecipient(). What the person sends is refused up front with it; a queued row it refuses is
  // dropped, never retried.
  Error requireVerified(store::Tx& tx, const std::string& user);
  Error requireAllVerified(store::Tx& tx, const std::vector<std::string>& users);
  // The users, in order, that the rule lets content go to: content the person did not write (receipts,
  // profiles, group states, session resets) is queued to these only.
  Result<std::vector<std::string>> verifiedRecipients(store::Tx& tx, const std::vector<std::string>& users);
  Result<bool> historyAllowed(store::Tx& tx, const std::string& deviceId);

  // ---- profiles, settings, presence ----
  Error ensureProfile(store::Tx& tx, const std::vector<std::string>& users);
  Result<std::vector<std::string>> contacts(store::Tx& tx);
  Error sendProfile(store::Tx& tx, const std::vector<std::string>& users, std::span<const uint8_t> avatar,
                    uint64_t version);
  void forgetDroppedProfile(const Context& ctx, const OutboxItem& item);
  void sendPresence(const Context& ctx);

  // ---- groups and sender keys (groups.cpp) ----
  void refreshAllGroups(const Context& ctx);
  // The server's member list applied to a stored group, and the waiting messages of senders it does not list
  // dropped; false when the server did not answer.
  bool refreshGroup(const Context& ctx, const std::string& groupId);
  Error forceRedistribute(store::Tx& tx, const std::string& user);
  Error sendGroup(const Context& ctx, const std::string& msgId, const std::string& groupId,
                  std::span<const uint8_t> content);
  Result<base::SecretBytes> decryptGroup(store::Tx& tx, const wire::Envelope& env, uint32_t maxSkip);
  Error applyGroupCtrl(store::Tx& tx, const wire::Envelope& env, const wire::DeviceRecord* rec,
                       const content::GroupCtrl& ctrl, Effects& fx);
  Error storeGroupState(store::Tx& tx, const content::GroupState& state, Effects& fx);
  // True, after logging why, when a received state breaks the limits of groupStateBeyondLimits.
  bool refusedGroupState(const content::GroupState& state);
  Error applyDistribution(store::Tx& tx, const wire::Envelope& env, const content::SenderKeyDistribution& d);
  content::GroupState signGroupState(const std::string& id, const std::string& name,
                                     const std::vector<std::string>& members, uint64_t version);
  std::string groupOpSig(const std::string& id, std::string_view op, const std::vector<std::string>& members,
                         uint64_t version);
  Result<store::Conversation> publishGroupState(const Context& ctx, const content::GroupState& state,
                                                const std::vector<std::string>& recipients);
  Error changeMembers(const Context& ctx, const std::string& groupId,
                      const std::function<std::vector<std::string>(std::vector<std::string>)>& change);
  Error deactivateGroup(const Context& ctx, const std::string& groupId);
  Result<std::vector<std::string>> pendingIndex(store::Tx& tx);
  Error writePendingIndex(store::Tx& tx, const std::vector<std::string>& ids);
  Error savePendingGroup(store::Tx& tx, const content::GroupState& state, Effects& fx);
  Error dropPending(store::Tx& tx, const std::string& id);
  // True when the server's answer settled the pending state (stored, or rejected with what waits for it).
  bool verifyPendingGroup(const Context& ctx, const std::string& id);
  void retryPendingGroups(const Context& ctx);
  // Messages that wait for a group's pending state (or were given up before it came, and wait to show in it), or
  // for a sender the stored member list does not show, have the group checked with the server after a delay
  // that doubles from kGroupCheckFirst to kGroupCheckMax while they wait, not only at the next connection.
  // checkGroupSoon arms the check unless it is armed already.
  void checkGroupSoon(const std::string& groupId);
  void checkGroupWaits(const Context& ctx, const std::string& groupId);

  // ---- attachments (attachments.cpp) ----
  Error sendAttach(const Context& ctx, const OutboxItem& item);
  // Starts the download when a transfer slot is free, else queues it (a requested one ahead of the others).
  void startDownload(const Context& ctx, const std::string& msgId, bool requested = false);
  // Starts queued downloads while slots are free.
  void startQueuedDownloads(const Context& ctx);
  // A received sticker or attachment pointer, checked and stored as a chat message.
  Error applyRichChat(store::Tx& tx, const wire::Envelope& env, const content::Content& c, Effects& fx);
  Error startUpload(const Context& ctx, const std::string& msgId);
  // Beside the engine thread: the sealed blob to the server, the blob back from it.
  Result<std::string> uploadBlob(const Context& ctx, const std::string& msgId, std::span<const uint8_t> blob);
  Result<base::SecretBytes> downloadBlob(const Context& ctx, const std::string& msgId,
                                         const content::Attachment& pointer);
  void uploaded(const Context& ctx, const std::string& msgId, Error err, std::string blobId, base::SecretBytes key);
  void downloaded(const Context& ctx, const std::string& msgId, Error err, base::SecretBytes plain);
  Error setPointer(const Context& ctx, const std::string& msgId, const std::string& blobId,
                   const base::SecretBytes& key);
  // The downloads that ended with a passing failure, started again after the next connection.
  void resumeDownloads(const Context& ctx);
  // One event straight to the sink, from any thread: transfer progress only.
  void emitAsync(const apipb::Event& ev);
  // Runs a transfer on a thread of its own; threads that have ended are joined here and when the engine goes.
  void spawnTransfer(std::function<void()> body);
  void joinTransfers(bool all);
  Error applyRevoke(store::Tx& tx, const wire::Envelope& env, const content::Content& c, Effects& fx);
  Error applyProfile(store::Tx& tx, const wire::Envelope& env, const content::Profile& p, Effects& fx);
  Error applyTyping(store::Tx& tx, const wire::Envelope& env, const content::Content& c, Effects& fx);
  Error applyReceipt(store::Tx& tx, const wire::Envelope& env, const content::Receipt& r, Effects& fx);
  Error applyReadSync(store::Tx& tx, const content::ReadSync& r, Effects& fx);
  Error applyHistory(store::Tx& tx, const wire::Envelope& env, const content::HistoryCtrl& h, Effects& fx);
  // Received content of a kind this version does not handle never vanishes unseen: it is logged.
  void skipUnsupported(const wire::Envelope& env, std::string_view kind);
  void historyOnConnected(const Context& ctx);
  void historyOnDeviceOnline(const Context& ctx);
  // ---- history synchronisation (history.cpp) ----
  Error queueOffer(store::Tx& tx, const std::string& device);
  Result<HistoryState> historyState(const Context& ctx);
  void requestHistory(const Context& ctx);
  void onOffer(const Context& ctx, const std::string& device, const content::HistoryOffer& offer);
  void chooseSource(const Context& ctx);
  void sendPull(const Context& ctx, const std::string& source, const std::string& cursor);
  void onPullTimeout(const Context& ctx, uint64_t seq);
  void onRebroadcast(const Context& ctx, uint64_t seq);
  Result<content::HistoryChunk> buildChunk(store::Tx& tx, const std::string& cursor);
  Error applyChunk(store::Tx& tx, const std::string& device, const content::HistoryChunk& chunk, Effects& fx);
  void forgetTyping(const std::string& convId);
  Error deleteRevoked(store::Tx& tx, Effects& fx, const store::Message& m);
  Error dropOutboxMessage(store::Tx& tx, const std::string& msgId);
  Error dropConversationOutbox(store::Tx& tx, const std::string& convId);
  // The stored group, or the store's error (store::ErrNotFound when there is none).
  Result<store::Group> storedGroup(const Context& ctx, const std::string& groupId);
  // The stored group, or one holding only the id (not active) when none is stored.
  Result<store::Group> groupRecord(const Context& ctx, const std::string& groupId);
  // Leaves a group the account still belongs to, ahead of deleting its conversation.
  Error leaveGroupFirst(const Context& ctx, const std::string& groupId);

  // ---- calls layer hooks (calls_hooks.cpp) ----
  void closeCalls();
  // Ends every call with this reason and its event, telling nobody: for when this device can no longer talk to
  // anyone.
  void endAllCalls(const Context& ctx, const std::string& reason);
  void callsOnConnected(const Context& ctx);
  void onCallRoom(const Context& ctx, const wire::CallRoomChanged& room);
  void callsOnGroup(const Context& ctx, const apipb::GroupInfo& group);
  void onCallSignal(const Context& ctx, const wire::Envelope& env, int64_t sentTs, const content::CallSignal& sig);
  // ---- calls (calls_*.cpp) ----
  void callsInit();
  void spawn(std::function<void()> fn);
  std::chrono::milliseconds ringTimeout() const;
  void endCall(const Context& ctx, const std::shared_ptr<CallEntry>& e, const std::string& reason, bool leave);
  void hangupCall(const Context& ctx, const std::shared_ptr<CallEntry>& e, const std::string& reason);
  void armRing(const std::shared_ptr<CallEntry>& e);
  void stopRing(CallEntry& e);
  void onRingTimeout(const Context& ctx, const std::shared_ptr<CallEntry>& e);
  void notifyGroupCallEnded(const Context& ctx, const CallSession& s);
  Result<base::SecretBytes> callContent(const content::CallSignal& sig);
  Error sendCallFanout(const Context& ctx, const std::vector<std::string>& recipients, const content::CallSignal& sig);
  Error sendCallSingle(const Context& ctx, const std::string& user, const std::string& device,
                       const content::CallSignal& sig);
  void sendHandled(const Context& ctx, const std::string& callId, bool accepted);
  void onInvite(const Context& ctx, const wire::Envelope& env, int64_t sentMs, const std::string& callId,
                const content::CallInvite& inv);
  void onGroupCallEnded(const Context& ctx, const wire::Envelope& env, const std::string& callId,
                        const std::shared_ptr<CallEntry>& e);
  Result<apipb::CallInfo> joinCall(const Context& ctx, const std::string& callId, std::shared_ptr<CallEntry> e);
  Error startMedia(const Context& ctx, const std::shared_ptr<CallEntry>& e);
  void negotiate(const Context& ctx, const std::string& callId, const std::shared_ptr<CallMedia>& media);
  void onNegotiated(const Context& ctx, const std::string& callId, const std::shared_ptr<CallMedia>& media,
                    const Error& err);
  void applyRoom(const Context& ctx, const std::shared_ptr<CallEntry>& e);
  std::function<bool(const std::string&)> callAllowed(const Context& ctx, const CallSession& s);
  std::shared_ptr<CallEntry> liveCall() const;
  // Media keys (calls_keys.cpp).
  void rotateKey(const Context& ctx, const std::shared_ptr<CallEntry>& e);
  void distributeKey(const Context& ctx, const std::string& callId, const std::shared_ptr<CallMedia>& media,
                     uint8_t index, uint16_t generation, std::span<const uint8_t> key,
                     const std::vector<Target>& targets);
  std::vector<wire::Request> buildKeyReqs(const Context& ctx, const std::string& callId, uint8_t index,
                                          uint16_t generation, const std::map<Target, Bundle>* bundles,
                                          std::span<const uint8_t> key, const std::vector<Target>& targets);
  // Sends requests prepared on the engine thread from a task of the calls layer, so that the engine thread
  // never waits for their answers; a failure is logged with the message `failed` (a literal).
  void sendPrepared(std::vector<wire::Request> reqs, std::string_view failed);
  // Tells an inviting device "busy" at once, unless this call had its answer or the replies are at their bound.
  // Sealed here, sent beside the engine thread: a server slow to answer holds back nothing else.
  void replyBusy(const Context& ctx, const std::string& user, const std::string& device, const std::string& callId);
  void onMediaKey(const Context& ctx, const wire::Envelope& env, const std::string& callId,
                  const content::MediaKey& mk);
  void applyPending(CallSession& s);
  void dropPending(const std::string& callId);

  // ---- state (engine thread only, except jobs_, flushWanted_, done_) ----
  store::Store* st_;
  std::shared_ptr<engine::Net> net_;
  SelfInfo self_;
  std::function<void(apipb::Event)> emitFn_;
  std::shared_ptr<base::Clock> clock_;
  base::Logger log_;
  std::function<void(std::span<uint8_t>)> random_;
  std::shared_ptr<engine::Timers> timers_;
  std::chrono::milliseconds historyOfferWait_, historyPullTimeout_;
  int historyChunkSize_;
  std::chrono::milliseconds callRingTimeout_, callRatchetInterval_;
  std::shared_ptr<audio::Port> audio_;
  std::function<std::optional<netx::Proxy>()> mediaProxy_;
  std::function<void()> onPullReceived_, onChunkServed_;

  base::Queue<Job> jobs_{4096};
  base::Signal flushWanted_;
  base::Signal tick_;
  std::atomic<bool> ticking_{false};
  std::atomic<Timers::Id> tickTimer_{0};
  base::DoneSignal done_;
  Context stopCtx_;  // cancelled when Run returns, to release posters that wait for room

  std::map<std::string, SystemTime> resets_;
  std::unique_ptr<CallRuntime> cr_;
  std::function<base::Result<std::shared_ptr<CallMedia>>(call::MediaConfig)> newMedia_;
  std::function<void(std::function<void()>)> spawn_;
  // The calls layer's own background threads: the finished ones are joined as the next one starts, the rest by
  // the destructor.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  base::Mutex tasksMu_;
  std::vector<Task> tasks_ GUARDED_BY(tasksMu_);
  std::optional<Context> runCtx_;
  std::optional<uint64_t> retryTimer_;
  // Envelopes taken in since the memory was last given back, and the timer that gives it back after a pause.
  const size_t releaseAfter_;
  // The waiting table's bounds on rows and bytes (Deps::KeyWaitRows).
  const int64_t keyWaitRows_;
  const int64_t keyWaitBytes_;
  size_t takenSinceRelease_ = 0;
  std::optional<uint64_t> releaseTimer_;
  std::chrono::milliseconds retryDelay_{0};
  std::chrono::milliseconds retryMin_{500};
  std::chrono::milliseconds retryMax_{30'000};
  HeadState head_;
  std::vector<Settled> unsettled_;
  bool deferSettle_ = false;  // set while the engine loop runs a flush: its last row may ride with the next job
  std::vector<wire::Envelope> retryEnvs_;
  // Groups checked again with the server while messages wait for them: the next delay, and the armed timer.
  struct GroupCheck {
    std::chrono::milliseconds delay{0};  // none yet: kGroupCheckFirst
    std::optional<uint64_t> timer;
  };
  std::map<std::string, GroupCheck> groupChecks_;
  // A text sealed with the commit that queued it (sealAhead), for the next flush alone.
  std::optional<wire::Request> sealedAhead_;
  // Device lists as last fetched, and when; see sendDevices.
  struct FetchedDevices {
    std::vector<wire::DeviceRecord> records;
    SystemTime at{};
  };
  std::map<std::string, FetchedDevices> fetchedDevices_;
  // Deliveries posted by the session's thread and not yet taken by a job. `run` changes with every other push,
  // so that a job never takes a delivery from behind a push that has yet to be handled.
  struct Delivery {
    uint64_t seq = 0;
    uint64_t run = 0;
    wire::Envelope env;
  };
  base::Mutex deliveriesMu_;
  std::deque<Delivery> deliveries_ GUARDED_BY(deliveriesMu_);
  uint64_t lastDelivery_ GUARDED_BY(deliveriesMu_) = 0;
  uint64_t pushRun_ GUARDED_BY(deliveriesMu_) = 0;
  std::set<std::string> uploads_, downloads_;
  // The outcome of an upload that failed, kept until the flush meets its item again: the flush then counts it
  // as the head's failure (or drops the item on a permanent one) like the failure of any other send.
  std::map<std::string, Error> uploadFailures_;
  std::set<std::string> resumeDownloads_;
  // Downloads waiting for one of the kMaxDownloads slots, in the order they came; the set mirrors the list.
  std::deque<std::string> queuedDownloads_;
  std::set<std::string> queuedDownloadIds_;
  size_t mostDownloads_ = 0;  // the most downloads that ever ran at once (for tests)
  struct Transfer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Transfer> transfers_;
  // The typing flag last sent per conversation, and when; dropped when a chat message goes out there.
  struct TypingState {
    bool active = false;
    SystemTime sentAt{};
  };
  std::map<std::string, TypingState> typing_;
  bool inTx_ = false;
  // History pulling, in memory only: offers collected while waiting, the one remembered timer, the number of
  // the current pull (stale timers carry an older one) and the requests sent again since the last chunk.
  std::map<std::string, content::HistoryOffer> historyOffers_;
  std::optional<Timers::Id> offerTimer_;
  uint64_t pullSeq_ = 0;
  int rebroadcasts_ = 0;
  // Test seam: called first inside every envelope transaction.
  std::function<Error(const wire::Envelope&)> failEnvelope_;
};

// ---- account set-up (called by the core interface) ----

Error SaveSelf(store::Tx& tx, std::string_view username, std::span<const uint8_t> ikSignPub, uint32_t kdfVersion,
               const wire::DeviceRecord& record, const identity::Device& device);
Result<SelfInfo> LoadSelf(store::Tx& tx);
// Stores everything a freshly set-up device needs, inside the caller's transaction.
Result<Provisioned> Provision(store::Tx& tx, const identity::Identity& account, identity::Device device,
                              SystemTime now);
// Writes the history-synchronisation state: "done" for a new account, "pending" for an added device.
Error InitHistory(store::Tx& tx, bool registering);
// The signed device-revocation request; sends nothing.
wire::Request RevokeRequest(const identity::Identity& account, std::string_view deviceId, SystemTime now);

// ---- conversions to the interface records (pure; any thread) ----
apipb::Message MsgToAPI(const store::Message& m);
apipb::Conversation ConvToAPI(const store::Conversation& c);
apipb::MessageKind toAPI(store::MessageKind kind);
apipb::MessageStatus toAPI(store::MessageStatus status);
apipb::GroupInfo GroupToAPI(const store::Group& g);

// ---- fingerprints ----
std::string identityFingerprint(std::string_view username, std::span<const uint8_t> ikSignPub);
std::string deviceFingerprint(std::string_view username, const wire::DeviceRecord* record);
std::string normalizeFingerprint(std::string_view typed);

}  // namespace quorl::engine
