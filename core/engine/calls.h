#pragma once
// The calls layer inside the messaging engine: the registry of this account's calls, each call's session
// record with its states, and the media seam. Everything here is touched on the engine thread only; the
// threads that calls start (ring timers, negotiation, media failure, key fetches and sends) only post jobs,
// and each job checks that its call is still registered under the same entry (and media) before it acts.
//
// A call's life: ringing (an incoming invite) or connecting (placed or joined here), then between connecting
// and active as the server's room lists remote participants, and finally ended, at which moment its entry
// leaves the registry. `endCall` is the one way a call ends and reports the end.
//
//   auto info = eng->Do(ctx, [&](const Context& rc) { auto r = eng->StartCall(rc, "bob"); ... });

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
#include <utility>
#include <vector>

#include "api/v1/api.pb.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/call/media.h"
#include "wire/v1/wire.pb.h"

namespace quorl::engine {

// What the calls layer needs of one call's media session. The real one is the media session of core/call;
// tests put a fake behind it so that the registry runs without a network.
class CallMedia {
 public:
  virtual ~CallMedia() = default;
  // The answer to the forwarding unit's offer; once.
  virtual base::Result<std::string> Answer(const base::Context& ctx, std::string_view offer) = 0;
  // Takes the own index and makes a new send key; the caller distributes the key and wipes it.
  virtual base::Result<call::SendKey> Rotate(uint8_t index) = 0;
  virtual base::Error InstallKey(uint8_t index, uint16_t generation, std::span<const uint8_t> key) = 0;
  // The send key's generation and whether one exists.
  virtual std::pair<uint16_t, bool> SendGeneration() const = 0;
  virtual void RemovePeer(uint8_t index) = 0;
  virtual call::MediaStats Stats() const = 0;
  virtual void SetMuted(bool muted) = 0;
  virtual void Close() = 0;
  // What the audio port carries to and from this media; none for a media without audio.
  virtual std::shared_ptr<audio::Endpoint> endpoint() = 0;
};

// Makes one call's media: the real session unless a test hands in its own.
using MediaFactory = std::function<base::Result<std::shared_ptr<CallMedia>>(call::MediaConfig)>;
// The media session of core/call behind the seam; `make` defaults to call::NewMedia.
MediaFactory realMedia(std::function<base::Result<std::shared_ptr<call::Media>>(call::MediaConfig)> make = {});

// One remote device in a call's room.
struct Participant {
  std::string User;
  std::string Device;
  uint8_t Index = 0;
  bool operator==(const Participant& o) const = default;
};

// What one room applied to a session changed.
struct RoomChange {
  bool present = false;
  std::vector<Participant> gone;
  bool partsChanged = false;
  bool indexChanged = false;
  bool stateChanged = false;
};

// One call on this device.
struct CallSession {
  std::string ID;
  std::string ConvID;  // the peer's username (direct) or the group id
  bool Group = false;
  std::string Caller;  // own username for an outgoing call; empty for a group call joined from an announcement
  std::string CallerDevice;
  bool Outgoing = false;
  api::v1::CallState State = api::v1::CALL_STATE_UNSPECIFIED;
  bool Muted = false;
  bool Joined = false;     // media was started; never cleared
  bool Accepted = false;   // outgoing direct call: the peer accepted
  bool HadRemote = false;  // some room listed a remote participant
  int MyIndex = -1;
  std::vector<Participant> Parts;  // remote participants of the last applied room, in room order
  std::shared_ptr<CallMedia> Media;
  uint64_t RoomVersion = 0;
  std::set<std::string> Evicted;  // removed from the group during the call
  bool WarnedUnauthorized = false;

  static CallSession New(std::string id, std::string convId, bool group, std::string caller, std::string callerDevice,
                         bool outgoing, api::v1::CallState state);
  bool Ended() const { return State == api::v1::CALL_ENDED; }
  bool Live() const { return Joined && !Ended(); }
  bool PeerGone() const { return !Group && HadRemote && Parts.empty(); }
  // Version 0 always passes and changes nothing; a higher version passes and is remembered.
  bool AcceptVersion(uint64_t version);
  RoomChange ApplyRoom(const std::vector<Participant>& kept, std::string_view ownUser, std::string_view ownDevice);
  const Participant* participant(std::string_view user, std::string_view device) const;
  api::v1::CallInfo Info() const;
};

// A registered call: its session, ring timer and last accepted room.
struct CallEntry {
  CallSession s;
  std::optional<uint64_t> timer;
  std::optional<quorl::wire::v1::CallRoomChanged> room;
};

// A media key that arrived before its sender was known to be in the room.
struct PendingMediaKey {
  std::string callID;
  std::string user;
  std::string dev;
  uint8_t index = 0;
  uint16_t generation = 0;
  base::SecretBytes key;
  base::Clock::time_point expires;
};

inline constexpr size_t kMaxPendingKeys = 32;  // per sender device
inline constexpr auto kPendingKeyLifetime = std::chrono::seconds(10);
inline constexpr auto kDefaultRingTimeout = std::chrono::seconds(45);
// An invite older than the ring time plus this is not rung.
inline constexpr auto kInviteGrace = std::chrono::seconds(300);
// An invite that comes while this device is busy is answered "busy" at once, once per call, but no more than
// kBusyReplies times in any kBusyInterval, whoever invites: a flood of invites then costs a handful of sends.
inline constexpr auto kBusyInterval = std::chrono::seconds(60);
inline constexpr size_t kBusyReplies = 5;
// Calls answered "busy" that are remembered so that a repeated invite gets no second answer:
// at the rate above, longer than an invite stays fresh.
inline constexpr size_t kBusyRemembered = 64;
inline constexpr auto kHangupAllLimit = std::chrono::seconds(3);
inline constexpr auto kAnswerLimit = std::chrono::seconds(20);

// The registry of calls; engine thread only.
class CallRuntime {
 public:
  bool inited = false;
  std::map<std::string, std::shared_ptr<CallEntry>> calls;
  std::map<std::string, std::string> groupCalls;  // group id -> announced or running call id
  std::deque<PendingMediaKey> pending;
  // The latest calls answered "busy" and when, oldest first; at most kBusyRemembered.
  struct BusyReply {
    std::string callID;
    base::Clock::time_point at;
  };
  std::deque<BusyReply> busyReplies;
  bool busyBoundLogged = false;  // since the last reply
};

// A short name of an error's kind for logs: the wire code's name for a server error, "network" for network,
// deadline and cancellation errors, "other" otherwise.
std::string errKind(const base::Error& err);

// Whether the text is a UUID in one of its usual forms: 36 characters with hyphens, in braces, after
// "urn:uuid:", or 32 hex digits. Case does not matter.
bool parseUUID(std::string_view text);
// A random version-4 UUID in its 36-character lower-case form.
std::string uuidV4(std::span<const uint8_t, 16> random);

// Keeps the own device, refuses the own user's other devices, and keeps another user's device when `allowed`
// accepts the name. Order is kept.
std::pair<std::vector<Participant>, std::vector<Participant>> FilterRoom(
    const std::vector<Participant>& parts, std::string_view ownUser, std::string_view ownDevice,
    const std::function<bool(const std::string&)>& allowed);

}  // namespace quorl::engine
