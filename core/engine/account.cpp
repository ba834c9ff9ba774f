// The own account on this device: its stored record, the set-up of a new device, the requests that create,
// extend and shrink the account's set of devices, and what a new own device is sent.

#include <algorithm>

#include "core/base/bigendian.h"
#include "core/cryptox/cryptox.h"
#include "core/cryptox/labels.h"
#include "core/cryptox/secretjson.h"
#include "core/engine/account.h"
#include "core/engine/calls.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"
#include "core/engine/prekeys.h"
#include "core/transport/auth.h"
#include "proto/sig/sig.h"

namespace quorl::engine {

using base::errorf;

namespace {
// SaveSelf writes the device's whole account record as one JSON value under this key, and LoadSelf
// reads it back.
constexpr std::string_view kSelfKey = "self";
// The signed removal requests of own devices that the server has not confirmed yet, as a JSON list.
constexpr std::string_view kPendingRemovals = "pending_removals";

// An absent key counts as an empty list, so callers need no first-time case. One malformed entry
// fails the whole load: RevokeDevice and forgetRemoval write back what they loaded, and skipping
// the entry would silently lose a signed request.
Result<std::vector<wire::RevokeDevice>> loadRemovals(store::Tx& tx) {
  auto raw = tx.getKV(kPendingRemovals);
  if (!raw) {
    if (raw.error().is(store::ErrNotFound)) return std::vector<wire::RevokeDevice>{};
    return raw.error();
  }
  auto j = base::parseJson(raw->view());
  if (!j) return j.error();
  if (!j->is_array()) return errorf("%w: pending removals are not a list", Error(base::ErrBadJson));
  std::vector<wire::RevokeDevice> out;
  for (const auto& e : *j) {
    auto id = base::jsonString(e, "device_id");
    if (!id) return id.error();
    auto ts = base::jsonInt(e, "ts");
    if (!ts) return ts.error();
    auto sig = base::jsonBytes(e, "sig");
    if (!sig) return sig.error();
    wire::RevokeDevice r;
    r.set_device_id(std::move(*id));
    r.set_ts(*ts);
    r.set_sig(str(*sig));
    out.push_back(std::move(r));
  }
  return out;
}

// Replaces the stored list as a whole, so a caller must load, edit and save within one transaction
// or it can overwrite another's change. When the last entry goes, an empty list is stored and the
// key stays.
Error saveRemovals(store::Tx& tx, const std::vector<wire::RevokeDevice>& removals) {
  base::Json j = base::Json::array();
  for (const auto& r : removals) {
    base::Json e = base::Json::object();
    e["device_id"] = r.device_id();
    e["ts"] = r.ts();
    // The signature is raw bytes, which a JSON string cannot carry as they are; loadRemovals reads
    // it back with jsonBytes.
    e["sig"] = base::base64Encode(bytes(r.sig()));
    j.push_back(std::move(e));
  }
  auto text = base::dumpJson(j);
  if (!text) return text.error();
  return tx.putKV(kPendingRemovals, bytes(*text));
}

// What the server's answer to a removal means here.
enum class RemovalOutcome {
  kDone,     // removed now, or already gone from the server
  kRefused,  // refused for good (a signature or time the server does not accept): the request is dropped
  kPending,  // not answered (offline, network, a passing server failure): sent again on the next connection
};

// Not found is tested first, so it counts as done whatever permanent() says of it. The last return
// is the cautious default: an error that nothing above recognises keeps the request stored.
RemovalOutcome removalOutcome(const Error& answer) {
  if (!answer || transport::IsCode(answer, wire::ERR_NOT_FOUND)) return RemovalOutcome::kDone;
  // Both conditions are needed. A failure that did not come from the server says nothing about the
  // request, so it must not cause the request to be dropped.
  if (answer.is(transport::ErrServer) && permanent(answer)) return RemovalOutcome::kRefused;
  return RemovalOutcome::kPending;
}
}  // namespace

// The marshalled device is secret, so it and the finished text are held in SecretBytes and go
// through the secret JSON helpers; the other fields use plain encoding. Field names and encodings
// must match LoadSelf.
Error SaveSelf(store::Tx& tx, std::string_view username, std::span<const uint8_t> ikSignPub, uint32_t kdfVersion,
               const wire::DeviceRecord& record, const identity::Device& device) {
  std::string rec;
  if (!record.SerializeToString(&rec)) return Error::msg("engine: cannot encode the own device record");
  base::SecretBytes dev = device.Marshal();
  base::Json j = base::Json::object();
  j["username"] = std::string(username);
  j["ik_sign_pub"] = base::base64Encode(ikSignPub);
  j["kdf_version"] = kdfVersion;
  j["record"] = base::base64Encode(bytes(rec));
  j["device"] = cryptox::JsonBytes(dev.span());
  base::SecretBytes text = cryptox::DumpSecretJson(j);
  return tx.putKV(kSelfKey, text.span());
}

Result<SelfInfo> LoadSelf(store::Tx& tx) {
  auto raw = tx.getKV(kSelfKey);
  if (!raw) return errorf("engine: load self: %w", raw.error());
  auto parsed = base::parseJson(raw->view());
  if (!parsed) return parsed.error();
  // The parsed tree contains the device secret. The guard stands directly after the parse so that
  // the early error returns below wipe the tree as well.
  auto wipe = cryptox::WipeJsonOnExit(*parsed);
  const base::Json& j = *parsed;
  SelfInfo self;
  auto username = base::jsonString(j, "username");
  if (!username) return username.error();
  self.Username = std::move(*username);
  auto ik = base::jsonBytes(j, "ik_sign_pub");
  if (!ik) return ik.error();
  self.IKSignPub = std::move(*ik);
  // The bounds make the narrowing cast below lossless: 4294967296 is refused here, where the cast
  // alone would turn it into 0.
  auto kdf = cryptox::JsonIntField(j, "kdf_version", 0, UINT32_MAX);
  if (!kdf) return kdf.error();
  self.KDFVersion = static_cast<uint32_t>(*kdf);
  auto rec = base::jsonBytes(j, "record");
  if (!rec) return rec.error();
  if (!self.Record.ParseFromArray(rec->data(), static_cast<int>(rec->size()))) {
    return Error::msg("engine: cannot decode the own device record");
  }
  auto dev = cryptox::JsonSecretField(j, "device");
  if (!dev) return dev.error();
  auto device = identity::UnmarshalDevice(dev->span());
  if (!device) return device.error();
  self.Device = std::move(*device);
  return self;
}

// Does the local half of setting up a device, inside the caller's transaction, and sends nothing.
// The result holds what RegisterAccount or AddAccountDevice then puts into its request. An error
// can come after some of the writes, so the caller must not commit then.
Result<Provisioned> Provision(store::Tx& tx, const identity::Identity& account, identity::Device device,
                              SystemTime now) {
  base::Bytes pub = account.Public();
  wire::DeviceRecord record = device.Record(account);
  const uint32_t kdfVersion = account.Profile.Version;
  if (Error err = SaveSelf(tx, account.Username, pub, kdfVersion, record, device)) return err;
  if (Error err = tx.pinIdentity(account.Username, pub)) return err;
  auto spk = newSPK(tx, device, 1, now);
  if (!spk) return spk.error();
  // Records the same number 1 that newSPK was given, before any request has gone out. This fits
  // because the key is returned here and travels inside the request that announces the device.
  if (Error err = tx.putKV(kSPKUploaded, base::bigEndian32(1))) return err;
  auto opks = newOPKs(tx, kOPKBatch);
  if (!opks) return opks.error();
  Provisioned out;
  out.Self.Username = account.Username;
  out.Self.IKSignPub = std::move(pub);
  out.Self.KDFVersion = kdfVersion;
  out.Self.Record = std::move(record);
  // The device is moved only now, after Record, SaveSelf and newSPK have read it.
  out.Self.Device = std::move(device);
  out.SPK = std::move(*spk);
  out.OPKs = std::move(*opks);
  return out;
}

// Asks for a challenge first, because the signature must cover the server's fresh nonce. The
// account key signs, not the device's, so this needs the unlocked identity besides the stored
// SelfInfo.
Error RegisterAccount(const Context& ctx, transport::Conn& conn, std::string_view serverId,
                      const identity::Identity& account, const wire::SignedPreKey& spk, const SelfInfo& self,
                      const std::vector<wire::OneTimePreKey>& opks) {
  auto ch = transport::Challenge(ctx, conn, self.Username, self.Device.ID);
  if (!ch) return ch.error();
  // Compared before anything is signed, so the account key never signs a registration for a server
  // other than the one the caller expects.
  if (ch->serverId != serverId) return Error::msg(base::sprintf("engine: server id mismatch: %q", ch->serverId));
  wire::Request req;
  auto* reg = req.mutable_register_();
  reg->set_username(self.Username);
  reg->set_kdf_version(self.KDFVersion);
  reg->set_ik_sign_pub(str(self.IKSignPub));
  *reg->mutable_device() = self.Record;
  *reg->mutable_spk() = spk;
  for (const auto& o : opks) *reg->add_opks() = o;
  // Server id, name and nonce tie the signature to this server, this account and this attempt. The
  // label keeps it from passing as another kind of signature, such as a device removal.
  reg->set_sig(str(sig::Sign(account.Sign, labels::kRegister, {serverId, self.Username, ch->nonce})));
  return transport::Check(conn.Do(ctx, req)).error();
}

// Needs neither a challenge nor the account identity: the device's tie to the account is
// self.Record, which Provision made with that identity.
Error AddAccountDevice(const Context& ctx, transport::Conn& conn, const wire::SignedPreKey& spk,
                       const std::vector<wire::OneTimePreKey>& opks, const SelfInfo& self) {
  wire::Request req;
  auto* add = req.mutable_add_device();
  add->set_username(self.Username);
  *add->mutable_device() = self.Record;
  *add->mutable_spk() = spk;
  for (const auto& o : opks) *add->add_opks() = o;
  return transport::Check(conn.Do(ctx, req)).error();
}

// The time is read once, so the signed value and the sent one agree. The finished request can be
// stored and sent again unchanged, without the account's private key.
wire::Request RevokeRequest(const identity::Identity& account, std::string_view deviceId, SystemTime now) {
  const int64_t ts = base::unixSeconds(now);
  wire::Request req;
  auto* rev = req.mutable_revoke_device();
  rev->set_device_id(std::string(deviceId));
  rev->set_ts(ts);
  rev->set_sig(str(sig::Sign(account.Sign, labels::kRevokeDevice, {deviceId, sig::I64(ts)})));
  return req;
}

// Joins the server's list with the removals stored here. If the server lists A (this device), B
// and C while C's removal is stored, A is current, C is pending and B is neither. A stored removal
// of an unlisted device does not appear, and an answer without this account gives an empty list.
Result<std::vector<apipb::Device>> Engine::ListDevices(const Context& ctx) {
  auto devices = fetchDevices(ctx, {self_.Username});
  if (!devices) return devices.error();
  auto pending = pendingRemovals(ctx);
  if (!pending) return pending.error();
  std::vector<apipb::Device> out;
  if (auto it = devices->find(self_.Username); it != devices->end()) {
    for (const auto& rec : it->second) {
      apipb::Device d;
      d.set_device_id(rec.device_id());
      d.set_current(rec.device_id() == self_.Device.ID);
      d.set_removal_pending(std::any_of(pending->begin(), pending->end(),
                                        [&](const wire::RevokeDevice& r) { return r.device_id() == rec.device_id(); }));
      out.push_back(std::move(d));
    }
  }
  return out;
}

// Returns the server's answer, which is not the same as the fate of the request: offline, the
// caller gets an error although the removal is stored and will be retried.
Error Engine::RevokeDevice(const Context& ctx, const identity::Identity& account, std::string_view deviceId) {
  // A signing key of the wrong size leaves pub empty, so the check below reports it as a wrong
  // passphrase and Public() is not called on it.
  base::Bytes pub = account.Sign.size() == cryptox::kEd25519PrivateSize ? account.Public() : base::Bytes{};
  if (pub.size() != cryptox::kEd25519PublicSize || !base::equalConstantTime(pub, self_.IKSignPub)) {
    return wrongPassphrase();
  }
  if (deviceId == self_.Device.ID)
    return errorf("%w: cannot remove the current device", Error(base::ErrInvalidArgument));
  if (deviceId.empty()) return base::ErrInvalidArgument;
  // The device is revoked here only once the server has removed it: until then the server still lists it, and
  // a fan-out that left it out would be refused, holding back every message. The signed request is kept and
  // sent again after every connection until the server answers it.
  wire::Request req = RevokeRequest(account, deviceId, now());
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto pending = loadRemovals(t);
    if (!pending) return pending.error();
    // Keeps one request per device, the newest. With B at time 100 and C at 120 stored, removing B
    // again at 200 leaves C at 120 and B at 200.
    std::erase_if(*pending, [&](const wire::RevokeDevice& r) { return r.device_id() == deviceId; });
    pending->push_back(req.revoke_device());
    return saveRemovals(t, *pending);
  });
  if (err) return err;
  // Sent only after the request is stored: if the connection or the process ends before the answer
  // is handled, the next connection finds it and asks again.
  Error answer = call(ctx, req).error();
  const RemovalOutcome outcome = removalOutcome(answer);
  if (outcome != RemovalOutcome::kPending) {
    if (Error e = forgetRemoval(ctx, req.revoke_device(), outcome == RemovalOutcome::kDone)) return e;
  }
  return answer;
}

// Drops a settled request. After a removal, any entry for the device goes. After a refusal, only
// the one with the same time goes: if the request of time 100 is refused while one of time 200 has
// replaced it, the newer one stays.
Error Engine::forgetRemoval(const Context& ctx, const wire::RevokeDevice& removal, bool removed) {
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto pending = loadRemovals(t);
    if (!pending) return pending.error();
    std::erase_if(*pending, [&](const wire::RevokeDevice& r) {
      return r.device_id() == removal.device_id() && (removed || r.ts() == removal.ts());
    });
    if (Error e = saveRemovals(t, *pending)) return e;
    // Shares the transaction with the list change, so the device cannot be forgotten as pending
    // without being revoked here, or the reverse.
    return removed ? t.revokeDevice(self_.Username, removal.device_id()) : Error();
  });
  // This device's calls go on: no call runs between devices of one account, and none of them is ever given
  // this device's media keys, so the removed device takes nothing of a call with it.
  return err;  // an error: still pending, the next connection asks again
}

// Copies the list out and ends the transaction, so retryRemovals does not hold one open while it
// waits for the server.
Result<std::vector<wire::RevokeDevice>> Engine::pendingRemovals(const Context& ctx) {
  std::vector<wire::RevokeDevice> pending;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto r = loadRemovals(t);
    if (!r) return r.error();
    pending = std::move(*r);
    return Error();
  });
  if (err) return err;
  return pending;
}

void Engine::retryRemovals(const Context& ctx) {
  auto pending = pendingRemovals(ctx);
  if (!pending) {
    log_.warn("retry device removals", {{"err", pending.error()}});
    return;
  }
  for (const auto& removal : *pending) {
    // Carries the stored time and signature as they were, since the account's private key is not
    // at hand here.
    wire::Request req;
    *req.mutable_revoke_device() = removal;
    Error answer = call(ctx, req).error();
    const RemovalOutcome outcome = removalOutcome(answer);
    // One unanswered request does not stop the others from being tried.
    if (outcome == RemovalOutcome::kPending) {
      log_.info("device removal still pending", {{"device", removal.device_id()}, {"err", answer}});
      continue;
    }
    if (Error e = forgetRemoval(ctx, removal, outcome == RemovalOutcome::kDone)) {
      log_.warn("record device removal", {{"device", removal.device_id()}, {"err", e}});
    } else if (outcome == RemovalOutcome::kRefused) {
      log_.warn("device removal refused", {{"device", removal.device_id()}, {"err", answer}});
      // Reported only once the entry is gone. From then on nothing retries it, so the user has to
      // act; reporting before a failed write would repeat the message on later connections.
      emitError(apipb::API_SERVER,
                base::sprintf("removal of device %s was refused by the server; remove it again", removal.device_id()));
    }
  }
}

void Engine::onOwnDeviceAdded(const Context& ctx, const wire::DeviceRecord* rec) {
  if (!rec || rec->device_id() == self_.Device.ID) return;
  // Only success counts here, the list itself is not used; if the fetch fails, no group state is
  // queued for the new device.
  if (auto devices = fetchDevices(ctx, {self_.Username}); !devices) return;
  Error err = change(ctx, [&](store::Tx& t, Effects&) -> Error {
    auto groups = t.listGroups();
    if (!groups) return groups.error();
    content::Content c;
    auto* sync = c.mutable_device_sync();
    for (const auto& g : *groups) {
      if (!g.active) continue;
      auto* gs = sync->add_groups();
      gs->set_group_id(g.id);
      gs->set_name(g.name);
      gs->set_creator(g.creator);
      // The member list may be absent; the group is then sent without members.
      if (g.members) {
        for (const auto& m : *g.members) gs->add_members(m);
      }
      gs->set_version(g.version);
    }
    OutboxItem item;
    // Addressed to the new device alone, so the account's other devices are not sent this group
    // state.
    item.kind = OutboxKind::Single;
    item.user = self_.Username;
    item.device = rec->device_id();
    return enqueueContent(t, c, item);
  });
  // Sending starts only after the change has succeeded, when the queued item is in the store.
  if (!err) flushOutbox(ctx);
}

// Receives what onOwnDeviceAdded sends. A group with an invalid id is skipped and the rest still
// apply, but a storage error stops the loop and goes to the caller, whose transaction may already
// hold earlier groups.
Error Engine::applyDeviceSync(store::Tx& t, const content::DeviceSync& sync, Effects& fx) {
  for (const auto& gs : sync.groups()) {
    if (!sig::ValidGroupID(gs.group_id())) continue;
    if (Error err = storeGroupState(t, gs, fx)) return err;
  }
  return Error();
}

}  // namespace quorl::engine
