// Fingerprints of identities and devices, verifying a contact's identity, the send check that requires
// verified contacts, and history grants: a person approves a new own device here by typing its device code,
// and the outbox and the history code check the grant before anything of the history leaves.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

#include "core/cryptox/labels.h"
#include "core/engine/engine.h"
#include "core/engine/history.h"
#include "core/engine/internal.h"
#include "proto/sig/sig.h"

namespace quorl::engine {

using base::unixSeconds;

namespace {
constexpr std::string_view kRequireVerified = "security.require_verified";
constexpr std::string_view kVerifiedPrefix = "security.verified.";
constexpr std::string_view kHistoryPrefix = "security.history.";

// A key-value entry as text; absent reads as empty.
Result<std::string> kvText(store::Tx& t, const std::string& key) {
  auto v = t.getKV(key);
  if (!v) return v.error().is(store::ErrNotFound) ? Result<std::string>(std::string()) : v.error();
  return std::string(v->view());
}
// How long an approval lets an own device take the history.
constexpr auto kGrantLifetime = std::chrono::seconds(3600);

}  // namespace

std::string identityFingerprint(std::string_view username, std::span<const uint8_t> ikSignPub) {
  return base::hexEncode(sig::Digest(labels::kIdentityFingerprint, {username, ikSignPub}));
}

std::string deviceFingerprint(std::string_view username, const wire::DeviceRecord* rec) {
  static const wire::DeviceRecord kEmpty;
  const wire::DeviceRecord& r = rec ? *rec : kEmpty;
  return base::hexEncode(
      sig::Digest(labels::kDeviceFingerprint, {username, r.device_id(), r.device_key_pub(), r.device_dh_pub()}));
}

std::string normalizeFingerprint(std::string_view typed) {
  // Any white space separates groups: an input method in full-width mode types U+3000, a copy from a web page
  // brings U+00A0. Codes are hexadecimal, so lower-casing ASCII is all the case folding they need; anything
  // else, bytes that are not UTF-8 included, is kept and so never matches.
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(typed.data());
  const auto n = static_cast<int32_t>(std::min<size_t>(typed.size(), std::numeric_limits<int32_t>::max()));
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out.append(typed.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

Error Engine::requireVerified(store::Tx& t, const std::string& user) {
  if (user == self_.Username) return Error();
  auto flag = t.getKV(kRequireVerified);
  if (!flag) return flag.error().is(store::ErrNotFound) ? Error() : flag.error();
  if (flag->view() != "1") return Error();
  auto pinned = t.pinnedIdentity(user);
  if (!pinned) return pinned.error();
  auto verified = kvText(t, std::string(kVerifiedPrefix) + user);
  if (!verified) return verified.error();
  if (*verified != identityFingerprint(user, *pinned)) return unverifiedRecipient();
  return Error();
}

Error Engine::requireAllVerified(store::Tx& t, const std::vector<std::string>& users) {
  for (const auto& u : users) {
    if (Error e = requireVerified(t, u)) return e;
  }
  return Error();
}

Result<std::vector<std::string>> Engine::verifiedRecipients(store::Tx& t, const std::vector<std::string>& users) {
  std::vector<std::string> out;
  for (const auto& u : users) {
    Error e = requireVerified(t, u);
    // Only with the rule on is a pin looked up: a user never pinned was never verified either.
    if (e.is(ErrUnverifiedRecipient) || e.is(store::ErrNotFound)) continue;
    if (e) return e;
    out.push_back(u);
  }
  return out;
}

Result<bool> Engine::historyAllowed(store::Tx& t, const std::string& deviceId) {
  auto revoked = t.deviceRevoked(self_.Username, deviceId);
  if (!revoked) return revoked.error();
  if (*revoked) return false;
  auto raw = t.getKV(std::string(kHistoryPrefix) + deviceId);
  if (!raw) return raw.error().is(store::ErrNotFound) ? Result<bool>(false) : raw.error();
  auto grant = base::parseJson(raw->view());
  if (!grant) return grant.error();
  auto fp = base::jsonString(*grant, "Fingerprint");
  if (!fp) return fp.error();
  auto expires = base::jsonInt(*grant, "Expires");
  if (!expires) return expires.error();
  if (unixSeconds(now()) >= *expires) return false;
  auto rec = t.peerDevice(self_.Username, deviceId);
  if (!rec) return rec.error().is(store::ErrNotFound) ? Result<bool>(false) : rec.error();
  return deviceFingerprint(self_.Username, &*rec) == *fp;
}

Result<apipb::SecurityInfo> Engine::GetSecurity(const Context& ctx, std::string_view username) {
  apipb::SecurityInfo info;
  info.set_own_fingerprint(identityFingerprint(self_.Username, self_.IKSignPub));
  info.set_device_id(self_.Device.ID);
  wire::DeviceRecord own;
  own.set_device_id(self_.Device.ID);
  own.set_device_key_pub(self_.Record.device_key_pub());
  own.set_device_dh_pub(self_.Record.device_dh_pub());
  info.set_device_fingerprint(deviceFingerprint(self_.Username, &own));

  std::string user;
  if (!username.empty()) {
    auto name = identity::NormalizeUsername(username);
    if (!name) return base::ErrInvalidArgument;
    user = std::move(*name);
    if (auto devices = fetchDevices(ctx, {user}); !devices) return devices.error();
  }
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto flag = kvText(t, std::string(kRequireVerified));
    if (!flag) return flag.error();
    info.set_require_verified(*flag == "1");
    if (user.empty()) return Error();
    auto pinned = t.pinnedIdentity(user);
    if (!pinned) return pinned.error();
    info.set_peer_fingerprint(identityFingerprint(user, *pinned));
    auto verified = kvText(t, std::string(kVerifiedPrefix) + user);
    if (!verified) return verified.error();
    info.set_verified(*verified == info.peer_fingerprint());
    return Error();
  });
  if (err) return err;
  return info;
}

Error Engine::VerifyIdentity(const Context& ctx, std::string_view username, std::string_view typed) {
  auto info = GetSecurity(ctx, username);
  if (!info) return info.error();
  if (username.empty() || normalizeFingerprint(typed) != info->peer_fingerprint()) {
    return store::ErrPinnedIdentityMismatch;
  }
  auto name = identity::NormalizeUsername(username);
  if (!name) return base::ErrInvalidArgument;
  return tx(ctx, [&](store::Tx& t) {
    return t.putKV(std::string(kVerifiedPrefix) + *name, bytes(info->peer_fingerprint()));
  });
}

Error Engine::SetRequireVerified(const Context& ctx, bool on) {
  return tx(ctx, [&](store::Tx& t) { return t.putKV(kRequireVerified, bytes(std::string(on ? "1" : "0"))); });
}

Error Engine::ApproveHistory(const Context& ctx, std::string_view deviceId, std::string_view typed) {
  if (deviceId.empty() || deviceId == self_.Device.ID) return base::ErrInvalidArgument;
  if (auto devices = fetchDevices(ctx, {self_.Username}); !devices) return devices.error();
  const std::string device(deviceId);
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto rec = t.peerDevice(self_.Username, device);
    if (!rec) return rec.error();
    const std::string fp = deviceFingerprint(self_.Username, &*rec);
    if (normalizeFingerprint(typed) != fp) return store::ErrPinnedIdentityMismatch;
    base::Json grant = base::Json::object();
    grant["Fingerprint"] = fp;
    grant["Expires"] = unixSeconds(now() + kGrantLifetime);
    auto text = base::dumpJson(grant);
    if (!text) return text.error();
    if (Error e = t.putKV(std::string(kHistoryPrefix) + device, bytes(*text))) return e;
    return queueOffer(t, device);
  });
  if (err) return err;
  kick();
  return Error();
}

}  // namespace quorl::engine
