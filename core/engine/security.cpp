// Fingerprints of identities and devices, and the send check that requires verified contacts. History grants
// are read here too: the outbox checks them before it sends history to an own device.

#include <cctype>

#include "core/cryptox/labels.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"
#include "proto/sig/sig.h"

namespace quorl::engine {

using base::errorf;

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
  std::string out;
  for (char c : typed) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
  if (*verified != identityFingerprint(user, *pinned)) {
    return errorf("%w: verify recipient identity before sending", Error(base::ErrForbidden));
  }
  return Error();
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
  const int64_t nowS = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  if (nowS >= *expires) return false;
  auto rec = t.peerDevice(self_.Username, deviceId);
  if (!rec) return rec.error().is(store::ErrNotFound) ? Result<bool>(false) : rec.error();
  return deviceFingerprint(self_.Username, &*rec) == *fp;
}

}  // namespace quorl::engine
