/*
 * Answers client requests against a journaled store and pushes what follows from them to other
 * connections. onMessage parses a frame, takes mu_, applies an injected fault if one matches, and
 * runs the request through Handlers, which checks the connection's phase, validates, commits a
 * record and only then notifies other devices. The answer and the pushes that must follow it leave
 * together. Conn holds the login phase and delivery window of one connection; accounts, queues,
 * groups and blobs live in the store. Private helpers that take no lock expect mu_ to be held.
 */
#include "testserver/hub.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <unordered_set>
#include <utility>

#include "core/base/encoding.h"
#include "core/cryptox/cryptox.h"
#include "core/cryptox/labels.h"
#include "proto/sig/sig.h"
#include "testserver/sfu.h"

namespace quorl::testserver {

using base::Bytes;
using base::Error;
using base::errorf;

namespace {

// Seconds either way from the server's clock: a proof stamped exactly 300 s off still passes, one
// 301 s off does not.
constexpr int64_t kAuthSkewSec = 300;
constexpr int64_t kRevokeSkewSec = 600;
// With fewer left than this, so at 19 or below, the owning device gets a prekey_low push if it is
// connected.
constexpr size_t kPrekeyLowThreshold = 20;
constexpr size_t kMaxCiphertext = 1u << 20;
constexpr size_t kMaxGroupMembers = 50;
constexpr uint64_t kMaxBlobSize = 21'037'056;
constexpr size_t kMaxBlobPiece = 524'288;
constexpr uint32_t kMaxBlobRead = 1u << 20;
// Counted from the creation of the upload, not from its last piece: maintenance removes one that
// is still unfinished after an hour.
constexpr int64_t kStaleUploadMs = 60 * 60 * 1000;
constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;
// A reserved name: registration and the username check both report it as taken, whether or not
// such an account exists.
constexpr const char* kProbeUsername = "probe";

std::span<const uint8_t> bytesOf(const std::string& s) { return base::bytesOf(s); }

// An empty query has to fail here, since searchUsers would otherwise take it as a prefix of every
// name.
bool validSearchQuery(const std::string& q) {
  if (q.empty() || q.size() > 32) return false;
  return std::all_of(q.begin(), q.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Success is a response whose error field is left unset; onMessage logs a refusal when the field
// differs from ERR_OK.
wire::Response ok() { return wire::Response(); }

// A batch of one-time prekeys: 32-byte keys with ids unique in the batch and not yet in `stock`.
bool validOpks(const google::protobuf::RepeatedPtrField<wire::OneTimePreKey>& opks,
               const std::deque<wire::OneTimePreKey>* stock = nullptr) {
  // One set serves both checks. It starts with the ids in stock, so a failed insert means either a
  // clash with the stock or a repeat inside the batch. With 4 and 5 in stock, a batch of 6, 7, 6
  // fails at its third key and a batch of 5 at its first.
  std::set<uint32_t> ids;
  if (stock)
    for (const auto& k : *stock) ids.insert(k.opk_id());
  for (const auto& k : opks) {
    if (k.pub().size() != 32) return false;
    if (!ids.insert(k.opk_id()).second) return false;
  }
  return true;
}

// Members must be sorted ascending by bytes without repeats, hold the sender and number at least two.
std::optional<wire::Response> checkMembers(const google::protobuf::RepeatedPtrField<std::string>& members,
                                           const std::string& sender, const State& state) {
  // The size limits come first, so the per-member work below runs for at most 50 names.
  if (members.size() > static_cast<int>(kMaxGroupMembers))
    return errorResponse(wire::ERR_GROUP_FULL, "more than 50 members");
  if (members.size() < 2) return errorResponse(wire::ERR_BAD_REQUEST, "a group needs at least 2 members");
  // Strictly ascending order rules out repeats in the same pass: a, b, b fails at i = 2 because b
  // is not less than b. std::string compares characters as unsigned bytes, so the order does not
  // depend on a locale.
  for (int i = 1; i < members.size(); ++i)
    if (!(members[i - 1] < members[i])) return errorResponse(wire::ERR_BAD_REQUEST, "members not sorted or repeated");
  if (std::find(members.begin(), members.end(), sender) == members.end())
    return errorResponse(wire::ERR_BAD_REQUEST, "members must include the sender");
  for (const auto& m : members)
    if (!state.account(m)) return errorResponse(wire::ERR_NOT_FOUND, "unknown member " + m);
  return std::nullopt;
}

// The id doubles as the ICE credentials: its first 8 characters are the user fragment and all 32
// hex digits the password, which meets the ICE minimums of 4 and 22 characters. The session number
// is the id's hash cut to 32 bits.
std::string probeOffer(const std::string& probeId) {
  // An offer of the media forwarding unit with no candidate lines: no media port is offered.
  return "v=0\r\n"
         "o=- " +
         std::to_string(std::hash<std::string>{}(probeId)&0xffffffff) +
         " 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0\r\n"
         "a=msid-semantic: WMS\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:" +
         probeId.substr(0, 8) +
         "\r\n"
         "a=ice-pwd:" +
         probeId +
         "\r\n"
         "a=ice-options:trickle\r\n"
         "a=fingerprint:sha-256 "
         "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00\r\n"
         "a=setup:actpass\r\n"
         "a=mid:0\r\n"
         "a=sendonly\r\n"
         "a=rtcp-mux\r\n"
         "a=rtpmap:111 opus/48000/2\r\n";
}

// A oneof case has the number of its field, so the descriptor can turn it into a name for the log.
// Number 0, a request without a body, has no field and gives "unknown".
std::string caseName(Case c) {
  const auto* field = wire::Request::descriptor()->FindFieldByNumber(static_cast<int>(c));
  return field ? field->name() : "unknown";
}

}  // namespace

// A push answers no request, so it carries request id 0. The bytes are made once and shared, which
// lets pushTo serialise a push a single time for many connections.
Message encodePush(const wire::Push& push) {
  wire::Frame f;
  f.set_req_id(0);
  *f.mutable_push() = push;
  return std::make_shared<const std::string>(f.SerializeAsString());
}

// The hub's view of one peer. Until the phase is Authenticated, user and device are only what the
// client claimed in auth_begin, so look-ups by account or device must test the phase as well as
// the names.
struct Hub::Conn {
  enum class Phase { New, Challenged, Authenticated };
  std::shared_ptr<Peer> peer;
  Phase phase = Phase::New;
  std::string user;    // of the pending challenge, or the authenticated account
  std::string device;  // likewise
  Bytes nonce;
  // The account to which this connection added a device. It is set once add_device succeeds,
  // outlives later challenges, and lets the connection send revoke_device before it has logged in.
  std::string loginUser;
  // Ids of offers built by probeOffer that are not answered yet. An answer with an id outside this
  // set goes to the Sfu.
  std::set<std::string> probeIds;
  // The device's queue as pushed on this connection: through which sequence number, and how many of those
  // are not acknowledged yet.
  uint64_t pushedThrough = 0;
  size_t inFlight = 0;

  bool authenticated() const { return phase == Phase::Authenticated; }
  // Ends the pending challenge, whatever its outcome. The nonce is overwritten before clear, which
  // alone would leave its bytes in the buffer. loginUser is kept.
  void resetChallenge() {
    phase = Phase::New;
    user.clear();
    device.clear();
    base::secureZero(nonce.data(), nonce.size());
    nonce.clear();
  }
};

// What a request produced for its own connection: the answer, then messages that must follow it.
struct Hub::Outcome {
  wire::Response response;
  std::vector<wire::Push> after;
  // onMessage hands the answer and the pushes to the peer first, then asks it to close once its
  // queue is written.
  bool closeAfter = false;
};

// ---- request handlers ----

class Hub::Handlers {
 public:
  // Made for one request and used while onMessage holds mu_, so no other request can change the
  // store between a handler's look-up and its commit.
  Handlers(Hub& hub, Conn& conn) : h_(hub), c_(conn) {}

  // The phase check comes first and handlers rely on it: those open only to authenticated
  // connections use the account of c_.user without a null check.
  void run(const wire::Request& req, Outcome& out) {
    using R = wire::Request;
    const Case kind = req.body_case();
    if (!allowed(kind, out.response)) return;
    switch (kind) {
      case R::kAuthBegin:
        out.response = authBegin(req.auth_begin());
        return;
      case R::kAuthProof:
        out.response = authProof(req.auth_proof(), out);
        return;
      case R::kRegister:
        out.response = registerAccount(req.register_());
        return;
      case R::kCheckUsername:
        out.response = checkUsername(req.check_username());
        return;
      case R::kMediaProbe:
        out.response = mediaProbe();
        return;
      case R::kMediaProbeAnswer:
        out.response = mediaProbeAnswer(req.media_probe_answer());
        return;
      case R::kCallRegister:
        out.response = callRegister(req.call_register());
        return;
      case R::kCallJoin:
        roomOutcome(h_.sfu_->Join(me(), req.call_join()), out);
        return;
      case R::kSfuAnswer:
        roomOutcome(h_.sfu_->Answer(me(), req.sfu_answer()), out);
        return;
      case R::kCallLeave:
        roomOutcome(h_.sfu_->Leave(me(), req.call_leave()), out);
        return;
      case R::kAddDevice:
        out.response = addDevice(req.add_device());
        return;
      case R::kRevokeDevice:
        out.response = revokeDevice(req.revoke_device(), out);
        return;
      case R::kUploadPrekeys:
        out.response = uploadPrekeys(req.upload_prekeys());
        return;
      case R::kGetDevices:
        out.response = getDevices(req.get_devices());
        return;
      case R::kGetBundle:
        out.response = getBundle(req.get_bundle());
        return;
      case R::kSend:
        out.response = send(req.send());
        return;
      case R::kAck:
        out.response = ack(req.ack(), out);
        return;
      case R::kGroupCreate:
        out.response = groupChange(req.group_create(), true);
        return;
      case R::kGroupUpdate:
        out.response = groupChange(req.group_update(), false);
        return;
      case R::kGroupLeave:
        out.response = groupLeave(req.group_leave());
        return;
      case R::kGetGroup:
        out.response = getGroup(req.get_group());
        return;
      case R::kGroupSend:
        out.response = groupSend(req.group_send());
        return;
      case R::kBlobCreate:
        out.response = blobCreate(req.blob_create());
        return;
      case R::kBlobWrite:
        out.response = blobWrite(req.blob_write());
        return;
      case R::kBlobFinish:
        out.response = blobFinish(req.blob_finish());
        return;
      case R::kBlobRead:
        out.response = blobRead(req.blob_read());
        return;
      case R::kSetPresence:
        out.response = setPresence(req.set_presence());
        return;
      case R::kGetPresence:
        out.response = getPresence(req.get_presence());
        return;
      case R::kSearchUsers:
        out.response = searchUsers(req.search_users());
        return;
      // An empty body passes allowed() in each phase and ends here as a bad request.
      case R::BODY_NOT_SET:
        break;
    }
    out.response = errorResponse(wire::ERR_BAD_REQUEST, "unknown request");
  }

 private:
  using Phase = Conn::Phase;

  // Which requests each connection state allows.
  bool allowed(Case kind, wire::Response& refusal) {
    using R = wire::Request;
    const bool authed = c_.authenticated();
    const bool challenged = c_.phase == Phase::Challenged;
    // auth_begin takes a connection from New to Challenged, and a good proof from there to
    // Authenticated. Requests without a case of their own need the last phase, so a newly added
    // request type is refused before login unless it is listed here.
    switch (kind) {
      case R::kAuthBegin:
        if (authed) {
          refusal = errorResponse(wire::ERR_BAD_REQUEST, "already authenticated");
          return false;
        }
        return true;
      case R::kAddDevice:
        // loginUser is set by an earlier add_device that succeeded, so one connection can add at
        // most one device.
        if (authed || !c_.loginUser.empty()) {
          refusal = errorResponse(wire::ERR_BAD_REQUEST, "add_device must open the connection");
          return false;
        }
        return true;
      case R::kAuthProof:
      case R::kRegister:
      case R::kCheckUsername:
      case R::kMediaProbe:
      case R::kMediaProbeAnswer:
        // Registering, checking a name and probing also need a challenge. A client can get one for
        // an account that does not exist yet, because authBegin does not look the name up.
        if (!challenged) {
          refusal = errorResponse(wire::ERR_UNAUTHENTICATED, "no challenge on this connection");
          return false;
        }
        return true;
      case R::kRevokeDevice:
        if (!authed && c_.loginUser.empty()) {
          refusal = errorResponse(wire::ERR_UNAUTHENTICATED, "not authenticated");
          return false;
        }
        return true;
      case R::BODY_NOT_SET:
        return true;
      default:
        if (!authed) {
          refusal = errorResponse(wire::ERR_UNAUTHENTICATED, "not authenticated");
          return false;
        }
        return true;
    }
  }

  State const& state() const { return h_.store_->state(); }

  // Writes a record; a failure to make it durable answers ERR_INTERNAL.
  std::optional<wire::Response> commit(const base::Json& rec) {
    // Handlers return the error response at once, so no other device is told of a change that was
    // not stored.
    if (auto err = h_.store_->commit(rec)) {
      h_.config_.log.error("cannot store a change", {{"err", err}});
      return errorResponse(wire::ERR_INTERNAL, "storage failure");
    }
    return std::nullopt;
  }

  wire::Response authBegin(const wire::AuthBegin& m) {
    // A second auth_begin replaces the first: the old nonce is wiped, and a proof made over it no
    // longer passes.
    c_.resetChallenge();
    c_.phase = Phase::Challenged;
    c_.user = m.username();
    c_.device = m.device_id();
    c_.nonce = cryptox::Random(32);
    wire::Response r;
    auto* ch = r.mutable_auth_challenge();
    ch->set_nonce(std::string(c_.nonce.begin(), c_.nonce.end()));
    ch->set_server_id(h_.config_.serverId);
    return r;
  }

  wire::Response authProof(const wire::AuthProof& m, Outcome& out) {
    // Copies, because resetChallenge below clears the originals.
    const std::string user = c_.user, device = c_.device;
    const Bytes nonce = c_.nonce;
    c_.resetChallenge();  // a nonce answers one proof, right or wrong

    const AccountState* acc = state().account(user);
    // Looks in devices and not through current(), so that a revoked device is still found and can
    // get its own error code further down.
    auto dit = acc ? acc->devices.find(device) : std::map<std::string, DeviceState>::const_iterator{};
    if (!acc || dit == acc->devices.end()) return errorResponse(wire::ERR_UNAUTHENTICATED, "unknown account or device");
    const DeviceState& dev = dit->second;
    // Verify returns an error, so a true value means failure. The signature covers the server id,
    // user, device, nonce, time and TLS binding; a proof made for another server, device,
    // challenge or TLS session does not verify.
    if (sig::Verify(bytesOf(dev.record.device_key_pub()), bytesOf(m.sig()), labels::kAuth,
                    {h_.config_.serverId, user, device, nonce, sig::I64(m.ts()), c_.peer->binding()}))
      return errorResponse(wire::ERR_UNAUTHENTICATED, "bad proof");
    const int64_t now = h_.nowMs() / 1000;
    if (m.ts() < now - kAuthSkewSec || m.ts() > now + kAuthSkewSec)
      return errorResponse(wire::ERR_UNAUTHENTICATED, "proof time too far from the server's clock");
    // Tested after the signature, so this answer goes only to a client that holds the device's
    // key.
    if (dev.revoked) return errorResponse(wire::ERR_DEVICE_REVOKED, "device revoked");

    // One session per device: an older connection of the same device goes.
    for (Conn* old : h_.deviceConns(user, device))
      if (old != &c_) old->peer->close(false);
    // The challenge was cleared above, so all three fields are set again here. pump below needs
    // user and device to find the queue, and deviceConns counts this connection from now on.
    c_.phase = Phase::Authenticated;
    c_.user = user;
    c_.device = device;
    h_.config_.log.info("device authenticated", {{"conn", c_.peer->id()}, {"user", user}, {"device", device}});
    h_.noteSeen(user);

    wire::Push online;
    online.mutable_own_device_online()->set_device_id(device);
    h_.pushToAccountExcept(user, device, online);
    // pushedThrough is 0 on a connection that has just logged in, so this starts at the head of
    // the queue: messages left unacknowledged on an older connection come again. They go into
    // out.after, so the login answer leads.
    h_.pump(c_, &out.after);
    if (dev.opks.size() < kPrekeyLowThreshold) {
      wire::Push p;
      p.mutable_prekey_low()->set_remaining(static_cast<uint32_t>(dev.opks.size()));
      out.after.push_back(std::move(p));
    }
    return ok();
  }

  wire::Response registerAccount(const wire::Register& m) {
    const std::string user = c_.user, device = c_.device;
    const Bytes nonce = c_.nonce;
    c_.resetChallenge();

    // Ties the request to the names given in auth_begin. A challenge obtained for one user or
    // device cannot register another.
    if (m.username() != user || !sig::ValidUsername(user) || m.device().device_id() != device)
      return errorResponse(wire::ERR_BAD_REQUEST, "username or device does not match the challenge");
    if (user == kProbeUsername || state().account(user))
      return errorResponse(wire::ERR_USERNAME_TAKEN, "username taken");
    if (!h_.config_.kdfVersions.count(m.kdf_version()))
      return errorResponse(wire::ERR_KDF_VERSION_REJECTED, "key-derivation version not accepted");
    const auto ik = bytesOf(m.ik_sign_pub());
    // A chain of signatures: the identity key signs the registration and the device record, and
    // the device key signs its signed prekey. If one of them fails, the whole registration is
    // refused under a single error code.
    if (ik.size() != 32 || sig::Verify(ik, bytesOf(m.sig()), labels::kRegister, {h_.config_.serverId, user, nonce}) ||
        sig::VerifyDeviceRecord(ik, m.has_device() ? &m.device() : nullptr) ||
        sig::VerifySPK(bytesOf(m.device().device_key_pub()), m.has_spk() ? &m.spk() : nullptr))
      return errorResponse(wire::ERR_INVALID_SIGNATURE, "signature does not verify");
    if (!validOpks(m.opks())) return errorResponse(wire::ERR_BAD_REQUEST, "bad one-time prekeys");

    std::vector<wire::OneTimePreKey> opks(m.opks().begin(), m.opks().end());
    // The account and its first device go into one batch, so the two are stored together and not
    // in separate commits.
    if (auto r = commit(records::batch({records::account(user, Bytes(ik.begin(), ik.end()), m.kdf_version()),
                                        records::device(user, m.device(), m.spk(), opks)})))
      return *r;
    h_.config_.log.info("account registered", {{"user", user}, {"device", device}});
    return ok();
  }

  // Reserves nothing. Another client can take the name after this answer, which is why
  // registerAccount tests it again.
  wire::Response checkUsername(const wire::CheckUsername& m) {
    if (!sig::ValidUsername(m.username())) return errorResponse(wire::ERR_BAD_REQUEST, "invalid username");
    if (m.username() == kProbeUsername || state().account(m.username()))
      return errorResponse(wire::ERR_USERNAME_TAKEN, "username taken");
    return ok();
  }

  Sfu::Device me() const { return {c_.user, c_.device}; }

  wire::Response callRegister(const wire::CallRegister& m) {
    // Lets the Sfu ask for a group's members as the store has them now. nullopt means that there
    // is no such group, which an empty list would not say.
    auto members = [this](const std::string& id) -> std::optional<std::vector<std::string>> {
      auto it = state().groups.find(id);
      if (it == state().groups.end()) return std::nullopt;
      return std::vector<std::string>(it->second.members().begin(), it->second.members().end());
    };
    return h_.sfu_->Register(me(), m, members).response;
  }

  // Room pushes to the requester follow its answer; the others get theirs at once.
  void roomOutcome(Sfu::Outcome o, Outcome& out) {
    out.response = std::move(o.response);
    h_.deliverRoom(o.pushes, &c_, out.after);
  }

  wire::Response mediaProbe() {
    // Without probe candidates the offer names no media port and needs no connection behind it.
    if (h_.sfu_->probesOffered()) return h_.sfu_->Probe(c_.peer->id());
    // 16 random bytes give an id of 32 hex digits. It is remembered so that mediaProbeAnswer can
    // tell these offers from the ones the Sfu made.
    const std::string id = base::hexEncode(cryptox::Random(16));
    c_.probeIds.insert(id);
    wire::Response r;
    r.mutable_media_probe_offer()->set_probe_id(id);
    r.mutable_media_probe_offer()->set_sdp(probeOffer(id));
    return r;
  }

  wire::Response mediaProbeAnswer(const wire::MediaProbeAnswer& m) {
    // erase returns the number removed, so an id from probeOffer is accepted once and then
    // forgotten. A second answer with it goes to the Sfu like any unknown id.
    if (!c_.probeIds.erase(m.probe_id())) return h_.sfu_->ProbeAnswer(c_.peer->id(), m);
    return ok();
  }

  // Needs no login. Instead, the account's identity key must have signed the device record, and
  // the device key its signed prekey.
  wire::Response addDevice(const wire::AddDevice& m) {
    const AccountState* acc = state().account(m.username());
    if (!acc) return errorResponse(wire::ERR_NOT_FOUND, "unknown account");
    if (sig::VerifyDeviceRecord(acc->ikSignPub, m.has_device() ? &m.device() : nullptr))
      return errorResponse(wire::ERR_INVALID_SIGNATURE, "device record does not verify");
    if (sig::VerifySPK(bytesOf(m.device().device_key_pub()), m.has_spk() ? &m.spk() : nullptr))
      return errorResponse(wire::ERR_INVALID_SIGNATURE, "signed prekey does not verify");
    // Device records are public: one that is known, or was ever revoked, must not come back.
    if (acc->devices.count(m.device().device_id())) return errorResponse(wire::ERR_BAD_REQUEST, "device already known");
    if (!validOpks(m.opks())) return errorResponse(wire::ERR_BAD_REQUEST, "bad one-time prekeys");

    std::vector<wire::OneTimePreKey> opks(m.opks().begin(), m.opks().end());
    if (auto r = commit(records::device(m.username(), m.device(), m.spk(), opks))) return *r;
    // Adding a device does not log it in: the connection returns to New, drops any pending
    // challenge, and must still go through auth_begin and auth_proof.
    c_.resetChallenge();
    c_.loginUser = m.username();
    h_.config_.log.info("device added", {{"user", m.username()}, {"device", m.device().device_id()}});

    // The account's own connected devices get the full record. Other accounts get only the
    // username and can fetch the new list with get_devices.
    wire::Push added;
    *added.mutable_own_device_added()->mutable_device() = m.device();
    h_.pushToAccountExcept(m.username(), m.device().device_id(), added);
    wire::Push changed;
    changed.mutable_peer_devices_changed()->set_username(m.username());
    h_.pushToOthers(m.username(), changed);
    return ok();
  }

  wire::Response revokeDevice(const wire::RevokeDevice& m, Outcome& out) {
    // Before login the account is the one that add_device named on this connection.
    const std::string user = c_.authenticated() ? c_.user : c_.loginUser;
    const AccountState* acc = state().account(user);
    if (!acc) return errorResponse(wire::ERR_UNAUTHENTICATED, "unknown account");
    // Checked against the account's identity key, not a device key, so being logged in on a device
    // is not enough to revoke another one.
    if (sig::Verify(acc->ikSignPub, bytesOf(m.sig()), labels::kRevokeDevice, {m.device_id(), sig::I64(m.ts())}))
      return errorResponse(wire::ERR_INVALID_SIGNATURE, "revocation does not verify");
    const int64_t now = h_.nowMs() / 1000;
    if (m.ts() < now - kRevokeSkewSec || m.ts() > now + kRevokeSkewSec)
      return errorResponse(wire::ERR_BAD_REQUEST, "revocation time too far from the server's clock");
    // A revoked device is no longer current, so a repeated revocation gets ERR_NOT_FOUND and is
    // not announced twice.
    if (!acc->current(m.device_id())) return errorResponse(wire::ERR_NOT_FOUND, "no such device");
    if (auto err = h_.revokeLocked(user, m.device_id(), &c_))
      return errorResponse(wire::ERR_INTERNAL, "storage failure");
    // A device that revokes itself gets its answer before its connection closes.
    if (c_.authenticated() && c_.device == m.device_id()) out.closeAfter = true;
    return ok();
  }

  wire::Response uploadPrekeys(const wire::UploadPrekeys& m) {
    // The account surely exists on an authenticated connection, but the device may have been
    // revoked since it logged in.
    const DeviceState* dev = state().account(c_.user)->current(c_.device);
    if (!dev) return errorResponse(wire::ERR_DEVICE_REVOKED, "device revoked");
    // The two sides are equal when both kinds are present or both are missing, so exactly one of
    // them must be given.
    if (m.has_spk() == (m.opks_size() > 0))
      return errorResponse(wire::ERR_BAD_REQUEST, "send either a signed prekey or one-time prekeys");
    if (m.has_spk()) {
      if (sig::VerifySPK(bytesOf(dev->record.device_key_pub()), &m.spk()))
        return errorResponse(wire::ERR_INVALID_SIGNATURE, "signed prekey does not verify");
      // An equal id passes: with id 7 stored, 6 is refused while 7 and 8 are accepted.
      if (m.spk().spk_id() < dev->spk.spk_id()) return errorResponse(wire::ERR_BAD_REQUEST, "older signed prekey");
      if (auto r = commit(records::spk(c_.user, c_.device, m.spk()))) return *r;
      return ok();
    }
    // Passing the stock refuses ids that are still waiting there, besides repeats within the
    // batch.
    if (!validOpks(m.opks(), &dev->opks)) return errorResponse(wire::ERR_BAD_REQUEST, "bad one-time prekeys");
    std::vector<wire::OneTimePreKey> opks(m.opks().begin(), m.opks().end());
    if (auto r = commit(records::addOpks(c_.user, c_.device, opks))) return *r;
    return ok();
  }

  wire::Response getDevices(const wire::GetDevices& m) {
    wire::Response r;
    auto* out = r.mutable_devices();
    std::set<std::string> seen;
    for (const auto& name : m.usernames()) {
      const AccountState* acc = state().account(name);
      // Unknown and repeated names are skipped without an error, so the answer may hold fewer
      // entries than the request has names.
      if (!acc || !seen.insert(name).second) continue;
      auto* u = out->add_users();
      u->set_username(name);
      u->set_ik_sign_pub(std::string(acc->ikSignPub.begin(), acc->ikSignPub.end()));
      for (const auto& id : acc->currentIds()) *u->add_devices() = acc->devices.at(id).record;
    }
    return r;
  }

  wire::Response getBundle(const wire::GetBundle& m) {
    const AccountState* acc = state().account(m.username());
    const DeviceState* dev = acc ? acc->current(m.device_id()) : nullptr;
    if (!dev) return errorResponse(wire::ERR_NOT_FOUND, "no such device");
    wire::Response r;
    auto* b = r.mutable_bundle();
    b->set_username(m.username());
    b->set_ik_sign_pub(std::string(acc->ikSignPub.begin(), acc->ikSignPub.end()));
    *b->mutable_device() = dev->record;
    *b->mutable_spk() = dev->spk;
    // The prekey is copied into the answer first, because the commit takes it out of the stock. If
    // the commit fails, the answer is withheld and the key is not handed out. With no prekey left,
    // the bundle goes out without one.
    if (!dev->opks.empty()) {
      *b->mutable_opk() = dev->opks.front();
      if (auto e = commit(records::takeOpk(m.username(), m.device_id(), dev->opks.front().opk_id()))) return *e;
    }
    // Read after the commit, so a stock of 20 counts as 19 here and already triggers the warning.
    // It is repeated at each later fetch while the stock stays low, also at 0.
    const size_t remaining = dev->opks.size();
    if (remaining < kPrekeyLowThreshold) {
      wire::Push low;
      low.mutable_prekey_low()->set_remaining(static_cast<uint32_t>(remaining));
      h_.pushTo(h_.deviceConns(m.username(), m.device_id()), low);
    }
    return r;
  }

  wire::Response send(const wire::Send& m) {
    if (m.msg_id().empty()) return errorResponse(wire::ERR_BAD_REQUEST, "empty msg_id");
    // The (user, device) pairs named by the client. A failed insert shows a repeat, and the
    // finished set is compared below with the devices that have to be addressed.
    std::set<std::pair<std::string, std::string>> given;
    for (const auto& t : m.targets()) {
      if (t.type() != wire::ENVELOPE_PREKEY && t.type() != wire::ENVELOPE_RATCHET)
        return errorResponse(wire::ERR_BAD_REQUEST, "bad envelope type");
      if (t.ciphertext().empty()) return errorResponse(wire::ERR_BAD_REQUEST, "empty ciphertext");
      if (t.username() == c_.user && t.device_id() == c_.device)
        return errorResponse(wire::ERR_BAD_REQUEST, "target is the sending device");
      if (!given.insert({t.username(), t.device_id()}).second)
        return errorResponse(wire::ERR_BAD_REQUEST, "repeated target");
    }
    // A second pass, so that a malformed or repeated target anywhere in the list is reported ahead
    // of an oversized one.
    for (const auto& t : m.targets())
      if (t.ciphertext().size() > kMaxCiphertext)
        return errorResponse(wire::ERR_PAYLOAD_TOO_LARGE, "ciphertext over 1 MiB");

    // Two modes. A single send goes to one current device and skips the completeness check.
    // Otherwise the targets must be exactly the current devices of the recipients plus the
    // sender's other devices.
    if (m.single()) {
      if (m.targets_size() != 1 || m.recipients_size() != 0)
        return errorResponse(wire::ERR_BAD_REQUEST, "a single send has one target and no recipients");
      const auto& t = m.targets(0);
      const AccountState* acc = state().account(t.username());
      if (!acc || !acc->current(t.device_id())) return errorResponse(wire::ERR_NOT_FOUND, "no such device");
    } else {
      std::set<std::pair<std::string, std::string>> expected;
      auto addAccount = [&](const std::string& name) {
        // An unknown recipient adds nothing, so a target given for it turns up as stale.
        if (const AccountState* acc = state().account(name))
          for (const auto& id : acc->currentIds()) expected.insert({name, id});
      };
      for (const auto& r : m.recipients()) {
        if (r == c_.user) return errorResponse(wire::ERR_BAD_REQUEST, "recipients include the sender");
        addAccount(r);
      }
      addAccount(c_.user);
      expected.erase({c_.user, c_.device});
      // The answer lists both differences, so the client can correct its device lists and send
      // again. Say the sender is on a1 and also has a2, and the recipient has b1 and b2: expected
      // is a2, b1, b2. Targets b1 and b3 then give a2 and b2 as missing and b3 as stale. Nothing
      // is queued in that case, not even for b1.
      if (expected != given) {
        wire::Response r = errorResponse(wire::ERR_DEVICE_MISMATCH, "targets do not match the device lists");
        auto* mm = r.mutable_device_mismatch();
        for (const auto& [u, d] : expected)
          if (!given.count({u, d})) {
            auto* ref = mm->add_missing();
            ref->set_username(u);
            ref->set_device_id(d);
          }
        for (const auto& [u, d] : given)
          if (!expected.count({u, d})) {
            auto* ref = mm->add_stale();
            ref->set_username(u);
            ref->set_device_id(d);
          }
        return r;
      }
    }

    std::vector<records::Delivery> ds;
    // Taken once, so all envelopes of one send carry the same server time.
    const int64_t now = h_.nowMs();
    for (const auto& t : m.targets()) {
      records::Delivery d{t.username(), t.device_id(), {}};
      d.envelope.set_msg_id(m.msg_id());
      d.envelope.set_from_user(c_.user);
      d.envelope.set_from_device(c_.device);
      d.envelope.set_type(t.type());
      d.envelope.set_ciphertext(t.ciphertext());
      d.envelope.set_server_ts(now);
      ds.push_back(std::move(d));
    }
    // Stored first, pushed after. An envelope for a device that is offline or has a full window
    // waits in its queue until pump reaches it.
    if (auto r = commit(records::enqueue(ds))) return *r;
    h_.deliver(ds);
    return ok();
  }

  wire::Response ack(const wire::Ack& m, Outcome& out) {
    const DeviceState* dev = state().account(c_.user)->current(c_.device);
    if (!dev) return errorResponse(wire::ERR_DEVICE_REVOKED, "device revoked");
    // One record for the whole list: a device that acknowledges a few hundred deliveries at once costs one
    // write to the journal. Each id costs a look-up in the queue's index, whatever else waits in it.
    std::vector<std::string> ids;
    // Keeps a repeated id out of the record and, through seqsOf, from freeing two places in the
    // window. Ids that are not queued are ignored, so sending the same ack again succeeds and
    // writes nothing.
    std::unordered_set<std::string> named;
    for (const auto& id : m.msg_ids()) {
      if (dev->queue.contains(id) && named.insert(id).second) ids.push_back(id);
    }
    if (ids.empty()) return ok();
    // Taken before the commit, while the ids are still in the queue's index; afterwards their
    // sequence numbers could not be looked up.
    std::vector<uint64_t> seqs = dev->queue.seqsOf(ids);
    if (auto r = commit(records::ack(c_.user, c_.device, ids))) return *r;
    h_.acknowledged(c_.user, c_.device, seqs, c_, out.after);
    return ok();
  }

  template <class Op>
  wire::Response groupChange(const Op& m, bool create) {
    // Stays null for an unknown id. It points into the store's state, so it is read only before
    // the commit below, which may replace the group.
    const wire::GroupInfo* cur = nullptr;
    if (auto it = state().groups.find(m.group_id()); it != state().groups.end()) cur = &it->second;
    if (create) {
      if (!sig::ValidGroupID(m.group_id())) return errorResponse(wire::ERR_BAD_REQUEST, "invalid group id");
      if (cur) return errorResponse(wire::ERR_BAD_REQUEST, "group id in use");
    } else {
      if (!cur) return errorResponse(wire::ERR_NOT_FOUND, "no such group");
      if (cur->creator() != c_.user) return errorResponse(wire::ERR_NOT_GROUP_CREATOR, "only the creator may update");
    }
    if (auto r = checkMembers(m.members(), c_.user, state())) return *r;
    // Versions rise by one: a create must say 1, and an update of version 4 must say 5. Of two
    // updates made from the same version, the second is refused and told the number wanted.
    const uint64_t want = create ? 1 : cur->version() + 1;
    if (m.version() != want) return errorResponse(wire::ERR_BAD_REQUEST, "version must be " + std::to_string(want));
    const std::string op = create ? "create" : "update";
    const std::vector<std::string> members(m.members().begin(), m.members().end());
    const auto hash = sig::MembersHash(members);
    const DeviceState* dev = state().account(c_.user)->current(c_.device);
    // The word create or update is signed along with the group id, the member hash and the
    // version, so a signature made for one operation does not serve for the other.
    if (!dev || sig::Verify(bytesOf(dev->record.device_key_pub()), bytesOf(m.sig()), labels::kGroupOp,
                            {m.group_id(), op, hash, sig::U64(m.version())}))
      return errorResponse(wire::ERR_INVALID_SIGNATURE, "group operation does not verify");

    // Old and new members together, so that those an update removes hear of it as well.
    std::set<std::string> notify(members.begin(), members.end());
    if (cur) notify.insert(cur->members().begin(), cur->members().end());
    wire::GroupInfo g;
    g.set_group_id(m.group_id());
    g.set_creator(create ? c_.user : cur->creator());
    *g.mutable_members() = m.members();
    g.set_version(m.version());
    *g.mutable_signed_members() = m.members();
    // At this point the signed copy equals the live members and version. groupLeave later changes
    // only the live fields, and the signature goes on matching this copy.
    g.set_signed_version(m.version());
    g.set_sig(m.sig());
    g.set_signer_device(c_.device);
    g.set_signed_op(op);
    if (auto r = commit(records::group(g))) return *r;
    notifyGroup(g, notify);
    return ok();
  }

  wire::Response groupLeave(const wire::GroupLeave& m) {
    auto it = state().groups.find(m.group_id());
    if (it == state().groups.end()) return errorResponse(wire::ERR_NOT_GROUP_MEMBER, "not a member");
    const auto& members = it->second.members();
    if (std::find(members.begin(), members.end(), c_.user) == members.end())
      return errorResponse(wire::ERR_NOT_GROUP_MEMBER, "not a member");
    // A leave carries no signature, so it edits a copy and keeps the last signed operation in it.
    // Suppose three members at version 3, all signed: when one leaves, two remain at version 4,
    // while signed_members, signed_version and sig still describe version 3. The creator's next
    // update must then say 5.
    wire::GroupInfo g = it->second;
    // Empties only the copy's list; members still refers to the stored group and feeds the loop
    // below.
    g.clear_members();
    for (const auto& name : members)
      if (name != c_.user) g.add_members(name);
    g.set_version(g.version() + 1);
    std::set<std::string> notify(g.members().begin(), g.members().end());
    if (auto r = commit(records::group(g))) return *r;
    // The leaver is no longer in g's list and has to be added by hand.
    notify.insert(c_.user);  // the leaver's other devices
    notifyGroup(g, notify);
    return ok();
  }

  void notifyGroup(const wire::GroupInfo& g, const std::set<std::string>& users) {
    wire::Push p;
    // The push names only the group and its version. Receivers can fetch the list with get_group,
    // which refuses those who are no longer members.
    p.mutable_group_members_changed()->set_group_id(g.group_id());
    p.mutable_group_members_changed()->set_version(g.version());
    for (const auto& u : users) h_.pushToAccountExcept(u, c_.device, p);
  }

  wire::Response getGroup(const wire::GetGroup& m) {
    auto it = state().groups.find(m.group_id());
    if (it == state().groups.end()) return errorResponse(wire::ERR_NOT_FOUND, "no such group");
    const auto& members = it->second.members();
    if (std::find(members.begin(), members.end(), c_.user) == members.end())
      return errorResponse(wire::ERR_NOT_GROUP_MEMBER, "not a member");
    wire::Response r;
    *r.mutable_group_info() = it->second;
    return r;
  }

  wire::Response groupSend(const wire::GroupSend& m) {
    auto it = state().groups.find(m.group_id());
    if (it == state().groups.end()) return errorResponse(wire::ERR_NOT_FOUND, "no such group");
    const auto& members = it->second.members();
    if (std::find(members.begin(), members.end(), c_.user) == members.end())
      return errorResponse(wire::ERR_NOT_GROUP_MEMBER, "not a member");
    if (m.msg_id().empty() || m.ciphertext().empty())
      return errorResponse(wire::ERR_BAD_REQUEST, "empty msg_id or ciphertext");
    if (m.ciphertext().size() > kMaxCiphertext)
      return errorResponse(wire::ERR_PAYLOAD_TOO_LARGE, "ciphertext over 1 MiB");

    // One ciphertext serves all: the same envelope is copied for the current devices of the
    // members, the sender's other devices included. The server picks the devices here, so unlike
    // send there is no mismatch answer.
    wire::Envelope env;
    env.set_msg_id(m.msg_id());
    env.set_from_user(c_.user);
    env.set_from_device(c_.device);
    env.set_type(wire::ENVELOPE_GROUP);
    env.set_group_id(m.group_id());
    env.set_ciphertext(m.ciphertext());
    env.set_server_ts(h_.nowMs());
    std::vector<records::Delivery> ds;
    for (const auto& name : members) {
      const AccountState* acc = state().account(name);
      if (!acc) continue;
      for (const auto& id : acc->currentIds())
        if (!(name == c_.user && id == c_.device)) ds.push_back({name, id, env});
    }
    if (auto r = commit(records::enqueue(ds))) return *r;
    h_.deliver(ds);
    return ok();
  }

  wire::Response blobCreate(const wire::BlobCreate& m) {
    // The size is fixed now, and blobWrite and blobFinish hold the upload to it. The limit itself
    // is still allowed.
    if (m.size() == 0) return errorResponse(wire::ERR_BAD_REQUEST, "empty blob");
    if (m.size() > kMaxBlobSize) return errorResponse(wire::ERR_PAYLOAD_TOO_LARGE, "blob too large");
    BlobState b;
    b.id = base::hexEncode(cryptox::Random(16));
    b.owner = c_.user;
    b.size = m.size();
    b.createdMs = h_.nowMs();
    if (auto r = commit(records::blob(b))) return *r;
    wire::Response r;
    r.mutable_blob_created()->set_blob_id(b.id);
    return r;
  }

  // A missing blob and one owned by another account both give null, so callers answer the two
  // alike.
  const BlobState* ownBlob(const std::string& id) const {
    auto it = state().blobs.find(id);
    if (it == state().blobs.end() || it->second.owner != c_.user) return nullptr;
    return &it->second;
  }

  wire::Response blobWrite(const wire::BlobWrite& m) {
    const BlobState* b = ownBlob(m.blob_id());
    if (!b || b->finished) return errorResponse(wire::ERR_NOT_FOUND, "no such upload");
    // Pieces must arrive in order and without gaps. For a blob of 1,000,000 bytes, a first piece
    // of 524,288 at offset 0 leaves 475,712 for a second one at offset 524,288.
    if (m.offset() != b->written)
      return errorResponse(wire::ERR_BAD_REQUEST, "offset must be " + std::to_string(b->written));
    // offset equals written here and written does not exceed size, so the sum cannot wrap around.
    if (m.data().empty() || m.data().size() > kMaxBlobPiece || m.offset() + m.data().size() > b->size)
      return errorResponse(wire::ERR_BAD_REQUEST, "bad piece length");
    // The bytes are written before the record moves written on. If the commit fails, written stays
    // where it was and the client can send the same piece at the same offset again.
    if (auto err = h_.store_->writeBlob(b->id, m.offset(), m.data())) {
      h_.config_.log.error("cannot store a blob piece", {{"err", err}});
      return errorResponse(wire::ERR_INTERNAL, "storage failure");
    }
    if (auto r = commit(records::blobWritten(b->id, m.offset() + m.data().size()))) return *r;
    return ok();
  }

  wire::Response blobFinish(const wire::BlobFinish& m) {
    const BlobState* b = ownBlob(m.blob_id());
    if (!b) return errorResponse(wire::ERR_NOT_FOUND, "no such upload");
    // A repeated finish succeeds, so a client that missed the answer can ask again.
    if (b->finished) return ok();
    if (b->written != b->size) return errorResponse(wire::ERR_BAD_REQUEST, "blob incomplete");
    if (auto r = commit(records::blobFinished(b->id))) return *r;
    return ok();
  }

  wire::Response blobRead(const wire::BlobRead& m) {
    auto it = state().blobs.find(m.blob_id());
    // Unlike writing, reading is not tied to the owner, but the blob must be finished; until then
    // it is reported as not found.
    if (it == state().blobs.end() || !it->second.finished) return errorResponse(wire::ERR_NOT_FOUND, "no such blob");
    const BlobState& b = it->second;
    if (m.offset() >= b.size || m.length() == 0)
      return errorResponse(wire::ERR_BAD_REQUEST, "offset or length out of range");
    // A long request is cut, not refused: size 1,500,000, offset 1,048,576 and length 1,048,576
    // give 451,424 bytes. The range check above keeps the subtraction from going below zero. The
    // client sees from the size field, which is that of the whole blob, how much remains.
    const uint64_t n = std::min<uint64_t>({m.length(), kMaxBlobRead, b.size - m.offset()});
    auto data = h_.store_->readBlob(b.id, m.offset(), n);
    if (!data || data->size() != n) {
      h_.config_.log.error("cannot read a blob", {{"err", data.error()}});
      return errorResponse(wire::ERR_INTERNAL, "storage failure");
    }
    wire::Response r;
    r.mutable_blob_data()->set_size(b.size);
    r.mutable_blob_data()->set_data(std::move(*data));
    return r;
  }

  wire::Response setPresence(const wire::SetPresence& m) {
    // Writes only when the value changes, so repeating a setting adds no record.
    if (state().account(c_.user)->presenceVisible != m.visible())
      if (auto r = commit(records::presence(c_.user, m.visible()))) return *r;
    return ok();
  }

  wire::Response getPresence(const wire::GetPresence& m) {
    if (m.usernames_size() == 0 || m.usernames_size() > 100)
      return errorResponse(wire::ERR_BAD_REQUEST, "1..100 usernames");
    wire::Response r;
    auto* out = r.mutable_presences();
    const int64_t now = h_.nowMs();
    // Whoever hides their own presence sees no one's.
    const bool askerHidden = !state().account(c_.user)->presenceVisible;
    for (const auto& name : m.usernames()) {
      const AccountState* acc = state().account(name);
      if (!acc) continue;
      auto* p = out->add_items();
      p->set_username(name);
      // A hidden side wins over everything else, even an open connection. Otherwise an account
      // last seen 2 days ago is RECENTLY and one last seen 5 days ago WITHIN_WEEK; exactly 7 days,
      // or no recorded time (0), is LONG_AGO.
      if (askerHidden || !acc->presenceVisible) {
        p->set_state(wire::PRESENCE_UNKNOWN);
      } else if (!h_.accountConns(name).empty()) {
        p->set_state(wire::PRESENCE_ONLINE);
      } else if (acc->lastSeenMs > 0 && now - acc->lastSeenMs < 3 * kDayMs) {
        p->set_state(wire::PRESENCE_RECENTLY);
      } else if (acc->lastSeenMs > 0 && now - acc->lastSeenMs < 7 * kDayMs) {
        p->set_state(wire::PRESENCE_WITHIN_WEEK);
      } else {
        p->set_state(wire::PRESENCE_LONG_AGO);
      }
    }
    return r;
  }

  wire::Response searchUsers(const wire::SearchUsers& m) {
    if (!validSearchQuery(m.query()) || m.limit() < 1 || m.limit() > 10)
      return errorResponse(wire::ERR_BAD_REQUEST, "bad query or limit");
    wire::Response r;
    auto* out = r.mutable_user_list();
    // The names are in order, so those that share the prefix stand together: lower_bound finds the
    // first, and the scan ends at the first name without the prefix. For the query ab it passes ab
    // and abc and stops at ac.
    for (auto it = state().accounts.lower_bound(m.query()); it != state().accounts.end(); ++it) {
      if (it->first.compare(0, m.query().size(), m.query()) != 0) break;
      if (it->first == c_.user) continue;
      out->add_usernames(it->first);
      if (out->usernames_size() >= static_cast<int>(m.limit())) break;
    }
    return r;
  }

  Hub& h_;
  Conn& c_;
};

// ---- Hub ----

Hub::Hub(std::unique_ptr<Store> store, Config config) : store_(std::move(store)), config_(std::move(config)) {
  Sfu::Options so;
  so.log = config_.log;
  sfu_ = std::make_unique<Sfu>(std::move(so));
  // A leg whose connection failed leaves its room as if the device had left.
  sfu_->onLegFailed([this](const std::string& callId, const Sfu::Device& device) {
    // The Sfu calls this, not onMessage, so it takes mu_ itself. With no requester, deliverRoom
    // sends each push at once and none stays empty.
    std::lock_guard lk(mu_);
    std::vector<wire::Push> none;
    deliverRoom(sfu_->Remove(callId, device), nullptr, none);
  });
}

// The Sfu goes first, while mu_, the store and the connections that its failure callback uses
// still exist.
Hub::~Hub() { sfu_.reset(); }

// A null requester means that no answer is pending, so nothing is added to after. The requester is
// recognised by user and device, because the Sfu addresses devices, not connections.
void Hub::deliverRoom(const std::vector<Sfu::Delivery>& pushes, Conn* requester, std::vector<wire::Push>& after) {
  for (const auto& d : pushes) {
    if (requester && requester->user == d.to.username && requester->device == d.to.deviceId) {
      after.push_back(d.push);
      continue;
    }
    pushTo(deviceConns(d.to.username, d.to.deviceId), d.push);
  }
}

// Login and revocation windows, presence and the age of uploads all go by this time, so a
// configured clock moves them together.
int64_t Hub::nowMs() const {
  return base::unixMillis((config_.clock ? config_.clock : base::Clock::real())->wallNow());
}

// To miss nothing, a caller takes the signal first, then looks at the state, then waits. A change
// between the look and the wait has already closed the signal taken.
std::shared_ptr<const base::DoneSignal> Hub::nextChange() const {
  std::lock_guard lk(changeMu_);
  return change_;
}

// Puts in a fresh signal under the lock and closes the old one after releasing it, so those it
// wakes can call nextChange without waiting for this thread.
void Hub::noteChange() {
  std::shared_ptr<base::DoneSignal> was;
  {
    std::lock_guard lk(changeMu_);
    was = std::exchange(change_, std::make_shared<base::DoneSignal>());
  }
  was->close();
}

void Hub::attach(std::shared_ptr<Peer> peer) {
  // Declared before the lock, so it is destroyed after it: its destructor runs with mu_ already
  // released.
  ChangeNote changed{*this};
  std::lock_guard lk(mu_);
  auto c = std::make_unique<Conn>();
  c->peer = std::move(peer);
  // std::move is only a cast, so c still holds the peer when its id is read for the key; the
  // pointer moves in the assignment itself.
  conns_[c->peer->id()] = std::move(c);
}

void Hub::detach(uint64_t peerId) {
  ChangeNote changed{*this};
  std::lock_guard lk(mu_);
  auto it = conns_.find(peerId);
  // Nothing is left to do for an id that is already gone, for example after detachAll.
  if (it == conns_.end()) return;
  const bool authed = it->second->authenticated();
  // Copied because erase destroys the Conn. The entry has to go before the deviceConns test below,
  // which must see only the device's other connections.
  const std::string user = it->second->user, device = it->second->device;
  conns_.erase(it);
  sfu_->DropProbes(peerId);
  if (authed) {
    noteSeen(user);
    // A device whose last connection ended leaves its calls.
    if (deviceConns(user, device).empty()) {
      // Not reached when the device has already logged in on a newer connection, so its calls go
      // on.
      std::vector<wire::Push> none;
      deliverRoom(sfu_->Gone({user, device}), nullptr, none);
    }
  }
}

// Only forgets the connections: no last-seen time is stored and no call is left. A message that
// still arrives finds no Conn, and onMessage returns false.
void Hub::detachAll() {
  std::lock_guard lk(mu_);
  conns_.clear();
}

Hub::Conn* Hub::find(uint64_t peerId) {
  auto it = conns_.find(peerId);
  return it == conns_.end() ? nullptr : it->second.get();
}

// Returns false for bytes that are not a frame and for a peer that is not attached; a refused
// request still returns true. Parsing touches no shared state, so it is done before mu_ is taken.
bool Hub::onMessage(uint64_t peerId, std::string_view message) {
  wire::Frame frame;
  if (!frame.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
    config_.log.info("closing connection: message is not a frame", {{"conn", peerId}});
    return false;
  }
  if (!frame.has_request()) return true;  // only requests mean anything from a client
  const wire::Request& req = frame.request();
  const Case kind = req.body_case();

  ChangeNote changed{*this};
  std::lock_guard lk(mu_);
  Conn* c = find(peerId);
  if (!c) return false;
  // Counted before faults are looked at, so requests that a fault answers or drops are included.
  ++counts_[kind];

  // The first fault that fits is used. c->user is empty until auth_begin has been handled, so a
  // fault for a named user does not fit the first auth_begin of a connection.
  std::optional<Fault> fault;
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->kind != kAnyCase && it->kind != kind) continue;
    if (!it->username.empty() && it->username != c->user) continue;
    // Copied before the entry may be erased. The loop ends right after, since erase invalidates
    // the iterator. A fault with count 2 applies to two requests.
    fault = *it;
    if (--it->count <= 0) faults_.erase(it);
    break;
  }

  // Puts the request's id on an answer so the client can match it. An answer too large to send is
  // replaced by ERR_INTERNAL under the same id, and the request still gets a reply; what its
  // handler committed stays.
  auto frameOf = [&](const wire::Response& r) {
    wire::Frame f;
    f.set_req_id(frame.req_id());
    *f.mutable_response() = r;
    std::string bytes = f.SerializeAsString();
    if (bytes.size() > kMaxOutgoingMessage) {
      config_.log.warn("answer too large; sent as an internal error", {{"case", caseName(kind)}});
      f.mutable_response()->Clear();
      f.mutable_response()->set_error(wire::ERR_INTERNAL);
      f.mutable_response()->set_error_message("answer too large");
      bytes = f.SerializeAsString();
    }
    return std::make_shared<const std::string>(std::move(bytes));
  };

  // Error, Drop, Raw and Answer return without running the handler, so the request has no effect
  // on the store. Delay and Swallow go on: the request takes effect, and only its answer is late
  // or absent.
  if (fault) {
    switch (fault->action) {
      case Fault::Action::Error:
        c->peer->send({frameOf(errorResponse(fault->code, fault->message))});
        return true;
      case Fault::Action::Drop:
        c->peer->close(false);
        return true;
      case Fault::Action::Raw:
        c->peer->send({std::make_shared<const std::string>(fault->raw)});
        return true;
      case Fault::Action::Answer:
        c->peer->send({frameOf(fault->answer)});
        return true;
      case Fault::Action::Delay:
      case Fault::Action::Swallow:
        break;
    }
  }

  Outcome out;
  Handlers(*this, *c).run(req, out);
  if (out.response.error() != wire::ERR_OK)
    config_.log.info("request refused", {{"conn", peerId},
                                         {"case", caseName(kind)},
                                         {"code", wire::ErrorCode_Name(out.response.error())},
                                         {"why", out.response.error_message()}});

  std::vector<Message> msgs;
  // Drops the answer alone; pushes collected in out.after are still sent.
  const bool swallow = fault && fault->action == Fault::Action::Swallow;
  if (!swallow) msgs.push_back(frameOf(out.response));
  for (const auto& p : out.after) msgs.push_back(encodePush(p));
  const auto delay = fault && fault->action == Fault::Action::Delay ? fault->delay : std::chrono::milliseconds{0};
  // One call keeps the answer ahead of its pushes, and a delay is passed for all of them together.
  if (!msgs.empty()) c->peer->send(std::move(msgs), delay);
  if (out.closeAfter) c->peer->close(true);
  return true;
}

// More than one can come back: authProof asks an older connection of the device to close, but it
// stays in conns_ until detach.
std::vector<Hub::Conn*> Hub::deviceConns(const std::string& username, const std::string& deviceId) {
  std::vector<Conn*> out;
  for (auto& [id, c] : conns_)
    if (c->authenticated() && c->user == username && c->device == deviceId) out.push_back(c.get());
  return out;
}

std::vector<Hub::Conn*> Hub::accountConns(const std::string& username) {
  std::vector<Conn*> out;
  for (auto& [id, c] : conns_)
    if (c->authenticated() && c->user == username) out.push_back(c.get());
  return out;
}

// The conditions add up. A zero connection or an empty name restricts nothing, so with none set
// all connections match, logged in or not. A username or device id matches authenticated
// connections only.
std::vector<Hub::Conn*> Hub::matching(const Select& which) {
  std::vector<Conn*> out;
  for (auto& [id, c] : conns_) {
    if (which.connection && id != which.connection) continue;
    if (!which.username.empty() && !(c->authenticated() && c->user == which.username)) continue;
    if (!which.deviceId.empty() && !(c->authenticated() && c->device == which.deviceId)) continue;
    out.push_back(c.get());
  }
  return out;
}

void Hub::pushTo(const std::vector<Conn*>& conns, const wire::Push& push) {
  if (conns.empty()) return;
  Message m = encodePush(push);
  for (Conn* c : conns) c->peer->send({m});
}

void Hub::pushToOthers(const std::string& username, const wire::Push& push) {
  std::vector<Conn*> targets;
  for (auto& [id, c] : conns_)
    if (c->authenticated() && c->user != username) targets.push_back(c.get());
  pushTo(targets, push);
}

void Hub::pushToAccountExcept(const std::string& username, const std::string& exceptDevice, const wire::Push& push) {
  std::vector<Conn*> targets;
  for (Conn* c : accountConns(username))
    if (c->device != exceptDevice) targets.push_back(c);
  pushTo(targets, push);
}

void Hub::deliver(const std::vector<records::Delivery>& deliveries) {
  // Already queued: each connection of a target device takes it in queue order, when its window allows.
  for (const auto& d : deliveries) {
    // Null makes pump send at once, as these connections are not waiting for an answer of their
    // own.
    for (Conn* c : deviceConns(d.username, d.deviceId)) pump(*c, nullptr);
  }
}

// Sends the device's queue from where this connection left off until the window is full. With a
// window of 2 and sequence numbers 5, 6 and 7 queued, a new connection gets 5 and 6 and stops at
// inFlight 2; an ack of 5 lowers it to 1, and the next call sends 7. A message stays queued until
// it is acknowledged. With after given, the pushes are collected there, to follow an answer.
void Hub::pump(Conn& c, std::vector<wire::Push>* after) {
  const AccountState* a = store_->state().account(c.user);
  const DeviceState* d = a ? a->current(c.device) : nullptr;
  if (!d) return;
  // A configured window of 0 would stop delivery for good, so at least one message may be in
  // flight.
  const size_t window = std::max<size_t>(config_.pushWindow, 1);
  std::vector<Message> now;
  for (auto it = d->queue.after(c.pushedThrough); it != d->queue.end() && c.inFlight < window; ++it) {
    wire::Push p;
    *p.mutable_deliver() = it->second;
    if (after) {
      after->push_back(std::move(p));
    } else {
      now.push_back(encodePush(p));
    }
    c.pushedThrough = it->first;
    ++c.inFlight;
  }
  if (!now.empty()) c.peer->send(std::move(now));
}

void Hub::acknowledged(const std::string& username, const std::string& deviceId, const std::vector<uint64_t>& seqs,
                       Conn& requester, std::vector<wire::Push>& after) {
  for (Conn* c : deviceConns(username, deviceId)) {
    for (uint64_t seq : seqs) {
      // A number above pushedThrough was not sent on this connection and frees no place. The test
      // for 0 keeps the unsigned count from wrapping.
      if (seq <= c->pushedThrough && c->inFlight > 0) --c->inFlight;
    }
    pump(*c, c == &requester ? &after : nullptr);
  }
}

// The caller holds mu_ and has checked that the device is current. The record is stored before
// anyone is told; if that fails, no push goes out and no session ends.
Error Hub::revokeLocked(const std::string& username, const std::string& deviceId, Conn* requester) {
  if (auto err = store_->commit(records::revoke(username, deviceId))) {
    config_.log.error("cannot store a revocation", {{"err", err}});
    return err;
  }
  config_.log.info("device revoked", {{"user", username}, {"device", deviceId}});
  wire::Push revoked;
  revoked.mutable_own_device_revoked()->set_device_id(deviceId);
  // The revoked device still counts among the account's connections here, so it gets this push
  // before its session ends.
  pushTo(accountConns(username), revoked);
  wire::Push changed;
  changed.mutable_peer_devices_changed()->set_username(username);
  pushToOthers(username, changed);
  // The revoked device's sessions end once their pushes are out; the requester's own connection is closed by
  // the caller after its answer.
  for (Conn* c : deviceConns(username, deviceId))
    if (c != requester) c->peer->close(true);
  return Error();
}

// A failed write is logged and not returned, so a login or a disconnect goes through without the
// new time.
void Hub::noteSeen(const std::string& username) {
  if (!store_->state().account(username)) return;
  if (auto err = store_->commit(records::lastSeen(username, nowMs())))
    config_.log.warn("cannot store last-seen time", {{"err", err}});
}

void Hub::maintenance() {
  std::lock_guard lk(mu_);
  const int64_t cutoff = nowMs() - kStaleUploadMs;
  // The ids are gathered first, because removing blobs while walking the map could invalidate the
  // iterator.
  std::vector<std::string> stale;
  for (const auto& [id, b] : store_->state().blobs)
    if (!b.finished && b.createdMs < cutoff) stale.push_back(id);
  for (const auto& id : stale) {
    // The record goes before the file. If the commit fails, both stay and the next run tries
    // again.
    if (auto err = store_->commit(records::blobDeleted(id))) {
      config_.log.warn("cannot remove an unfinished upload", {{"err", err}});
      continue;
    }
    store_->removeBlobFile(id);
  }
  if (auto err = store_->compactIfLarge()) config_.log.warn("cannot compact the journal", {{"err", err}});
}

// ---- test hooks ----

void Hub::inject(Fault fault) {
  std::lock_guard lk(mu_);
  // Waiting faults are tried in the order they were added. One with a count of 0 or less is
  // ignored.
  if (fault.count > 0) faults_.push_back(std::move(fault));
}

void Hub::clearFaults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

uint64_t Hub::requestCount(Case kind) const {
  std::lock_guard lk(mu_);
  if (kind == kAnyCase) {
    // The sum includes requests with an empty body. Messages that do not parse, or that hold no
    // request, were not counted.
    uint64_t n = 0;
    for (const auto& [k, v] : counts_) n += v;
    return n;
  }
  auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

// Returns copies, so the list can be read after mu_ is released. In the challenged phase, username
// and deviceId are what the client claimed and not yet proved.
std::vector<ConnectionInfo> Hub::connections() const {
  std::lock_guard lk(mu_);
  std::vector<ConnectionInfo> out;
  for (const auto& [id, c] : conns_) {
    ConnectionInfo i;
    i.id = id;
    i.phase = c->phase == Conn::Phase::New          ? "new"
              : c->phase == Conn::Phase::Challenged ? "challenged"
                                                    : "authenticated";
    i.username = c->user;
    i.deviceId = c->device;
    i.loginUser = c->loginUser;
    i.binding = c->peer->binding();
    out.push_back(std::move(i));
  }
  return out;
}

// The number returned counts connections asked to close; they leave the list when detach runs for
// them.
size_t Hub::drop(const Select& which) {
  std::lock_guard lk(mu_);
  auto cs = matching(which);
  for (Conn* c : cs) c->peer->close(false);
  return cs.size();
}

size_t Hub::push(const Select& which, const wire::Push& push) {
  Message m = encodePush(push);
  // A push over the limit reaches no one and gives 0, the same as when nothing matches.
  if (m->size() > kMaxOutgoingMessage) return 0;
  std::lock_guard lk(mu_);
  auto cs = matching(which);
  for (Conn* c : cs) c->peer->send({m});
  return cs.size();
}

size_t Hub::sendRaw(const Select& which, std::string bytes) {
  // The bytes go out as given, with no frame around them and no size check, so they need not be a
  // message that a client can parse.
  Message m = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lk(mu_);
  auto cs = matching(which);
  for (Conn* c : cs) c->peer->send({m});
  return cs.size();
}

// Applies at once. A challenge sent earlier names the old id, and a proof made over it fails,
// because authProof verifies with the id set at that time.
void Hub::setServerId(std::string id) {
  std::lock_guard lk(mu_);
  config_.serverId = std::move(id);
}

std::string Hub::serverId() const {
  std::lock_guard lk(mu_);
  return config_.serverId;
}

// Needs no signature. As there is no requester, revokeLocked itself closes all sessions of the
// device.
Error Hub::revokeDevice(const std::string& username, const std::string& deviceId) {
  std::lock_guard lk(mu_);
  const AccountState* acc = store_->state().account(username);
  if (!acc || !acc->current(deviceId)) return errorf("testserver: no current device %s/%s", username, deviceId);
  return revokeLocked(username, deviceId, nullptr);
}

// Returns a copy, which stays as it is while later requests change the store.
std::optional<AccountState> Hub::account(const std::string& username) const {
  std::lock_guard lk(mu_);
  const AccountState* a = store_->state().account(username);
  if (!a) return std::nullopt;
  return *a;
}

// Lists what is not acknowledged yet in queue order, pushed or not. It looks in devices rather
// than through current(), so being revoked does not hide a device.
std::vector<wire::Envelope> Hub::queue(const std::string& username, const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  const AccountState* a = store_->state().account(username);
  if (!a) return {};
  auto it = a->devices.find(deviceId);
  if (it == a->devices.end()) return {};
  std::vector<wire::Envelope> out;
  for (const auto& [seq, env] : it->second.queue) out.push_back(env);
  return out;
}

// 0 stands for an unknown account or device as well as for an empty queue.
size_t Hub::queueLength(const std::string& username, const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  const AccountState* a = store_->state().account(username);
  if (!a) return 0;
  auto it = a->devices.find(deviceId);
  return it == a->devices.end() ? 0 : it->second.queue.size();
}

std::optional<BlobState> Hub::blob(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = store_->state().blobs.find(id);
  if (it == store_->state().blobs.end()) return std::nullopt;
  return it->second;
}

base::Result<std::string> Hub::blobData(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = store_->state().blobs.find(id);
  if (it == store_->state().blobs.end()) return errorf("testserver: no blob %q", id);
  // Reads only up to written, so an unfinished upload gives the part received so far.
  return store_->readBlob(id, 0, it->second.written);
}

std::optional<wire::GroupInfo> Hub::group(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = store_->state().groups.find(id);
  if (it == store_->state().groups.end()) return std::nullopt;
  return it->second;
}

// Unfinished uploads are listed too, until maintenance removes them.
std::vector<std::string> Hub::blobIds() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, b] : store_->state().blobs) out.push_back(id);
  return out;
}

std::vector<std::string> Hub::groupIds() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, g] : store_->state().groups) out.push_back(id);
  return out;
}

}  // namespace quorl::testserver
