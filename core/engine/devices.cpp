// The device directory: the server's answer becomes the local device lists only after every record is checked
// against the user's identity key, which is pinned the first time it is seen and must never change. New devices
// of a known list are announced; a changed identity key refuses the whole answer with an error event.

#include <algorithm>

#include "core/cryptox/cryptox.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"
#include "proto/sig/sig.h"

namespace quorl::engine {

using base::errorf;

namespace {

// Whether `stored` (ordered by device id, as the store lists it) holds exactly the records of `accepted`, in
// whatever order the server sent them: then rewriting the list would change nothing but cost a commit.
bool sameDevices(const std::vector<wire::DeviceRecord>& stored, std::vector<wire::DeviceRecord> accepted) {
  if (stored.size() != accepted.size()) return false;
  std::sort(accepted.begin(), accepted.end(),
            [](const wire::DeviceRecord& a, const wire::DeviceRecord& b) { return a.device_id() < b.device_id(); });
  for (size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].SerializeAsString() != accepted[i].SerializeAsString()) return false;
  }
  return true;
}

}  // namespace

Result<DeviceTable> Engine::fetchDevices(const Context& ctx, const std::vector<std::string>& users) {
  wire::Request req;
  for (const auto& u : users) req.mutable_get_devices()->add_usernames(u);
  auto resp = call(ctx, req);
  if (!resp) return resp.error();
  return applyDevices(ctx, users, *resp);
}

Result<DeviceTable> Engine::applyDevices(const Context& ctx, const std::vector<std::string>& users,
                                         const wire::Response& resp) {
  DeviceTable out;
  if (!resp.has_devices()) return out;
  std::vector<apipb::Event> events;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    for (const auto& ud : resp.devices().users()) {
      const std::string& user = ud.username();
      if (std::find(users.begin(), users.end(), user) == users.end()) continue;
      if (ud.ik_sign_pub().size() != cryptox::kEd25519PublicSize) return store::ErrPinnedIdentityMismatch;
      auto pinned = t.pinnedIdentity(user);
      if (!pinned && !pinned.error().is(store::ErrNotFound)) return pinned.error();
      const bool pinnedBefore = pinned.ok();
      if (Error e = t.pinIdentity(user, bytes(ud.ik_sign_pub()))) return errorf("%s: %w", user, e);

      std::vector<wire::DeviceRecord> accepted;
      for (const auto& rec : ud.devices()) {
        auto revoked = t.deviceRevoked(user, rec.device_id());
        if (!revoked) return revoked.error();
        if (*revoked) continue;
        if (sig::VerifyDeviceRecord(bytes(ud.ik_sign_pub()), &rec)) continue;  // dropped silently
        // The store keeps one record per device: a repeat would fail the whole answer, so the first one stands.
        const bool repeated = std::any_of(accepted.begin(), accepted.end(), [&](const wire::DeviceRecord& a) {
          return a.device_id() == rec.device_id();
        });
        if (repeated) {
          log_.warn("directory: dropped a device listed twice", {{"user", user}, {"device", rec.device_id()}});
          continue;
        }
        accepted.push_back(rec);
      }

      auto stored = t.peerDevices(user);
      if (!stored && !stored.error().is(store::ErrNotFound)) return stored.error();
      std::vector<wire::DeviceRecord> before = stored ? std::move(*stored) : std::vector<wire::DeviceRecord>{};
      const bool own = user == self_.Username;
      const bool announce = !before.empty() || (pinnedBefore && !own);
      if (announce) {
        for (const auto& rec : accepted) {
          if (own && rec.device_id() == self_.Device.ID) continue;
          bool known = std::any_of(before.begin(), before.end(),
                                   [&](const wire::DeviceRecord& b) { return b.device_id() == rec.device_id(); });
          if (known) continue;
          apipb::Event ev;
          auto* added = ev.mutable_device_added();
          added->set_username(user);
          added->set_device_id(rec.device_id());
          added->set_fingerprint(deviceFingerprint(user, &rec));
          added->set_own(own);
          events.push_back(std::move(ev));
        }
      }
      if (!sameDevices(before, accepted)) {
        if (Error e = t.putPeerDevices(user, accepted)) return e;
      }
      out[user] = std::move(accepted);
    }
    return Error();
  });
  if (err) {
    if (err.is(store::ErrPinnedIdentityMismatch)) emitError(apipb::API_IDENTITY_MISMATCH, err.text());
    for (const auto& u : users) fetchedDevices_.erase(u);
    return err;
  }
  emit(std::move(events));
  for (const auto& [user, records] : out) fetchedDevices_[user] = FetchedDevices{records, now()};
  return out;
}

Result<DeviceTable> Engine::sendDevices(const Context& ctx, const std::vector<std::string>& users, bool refetch) {
  if (!refetch) {
    if (auto fresh = freshDevices(users)) return *fresh;
  }
  return fetchDevices(ctx, users);
}

std::optional<DeviceTable> Engine::freshDevices(const std::vector<std::string>& users) const {
  DeviceTable fresh;
  for (const auto& u : users) {
    auto it = fetchedDevices_.find(u);
    if (it == fetchedDevices_.end() || now() - it->second.at >= kDeviceListFresh || now() < it->second.at) {
      return std::nullopt;
    }
    fresh[u] = it->second.records;
  }
  return fresh;
}

Result<wire::DeviceRecord> Engine::deviceRecord(const Context& ctx, const std::string& user,
                                                const std::string& device) {
  std::optional<wire::DeviceRecord> found;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto rec = t.peerDevice(user, device);
    if (rec) {
      found = std::move(*rec);
      return Error();
    }
    return rec.error().is(store::ErrNotFound) ? Error() : rec.error();
  });
  if (err) return err;
  if (found) return *found;
  auto devices = fetchDevices(ctx, {user});
  if (!devices) return devices.error();
  if (auto it = devices->find(user); it != devices->end()) {
    for (const auto& rec : it->second) {
      if (rec.device_id() == device) return rec;
    }
  }
  return ErrUnknownDevice;
}

}  // namespace quorl::engine
