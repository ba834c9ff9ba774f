// Prekeys: the signed prekey (rotated weekly, retired ones kept 48 hours) and the stock of one-time prekeys,
// made here, kept in the database, uploaded and topped up. Failures are only logged; the periodic maintenance
// repairs a missing upload.

#include "core/base/bigendian.h"
#include "core/cryptox/cryptox.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"
#include "core/engine/prekeys.h"

namespace quorl::engine {

using base::errorf;
using base::unixSeconds;


std::optional<uint32_t> readBe32(std::span<const uint8_t> b) {
  if (b.size() != 4) return std::nullopt;
  return base::getBigEndian32(b.data());
}

Result<wire::SignedPreKey> newSPK(store::Tx& tx, const identity::Device& device, uint32_t id, SystemTime now) {
  cryptox::X25519Key key = cryptox::NewX25519();
  auto pub = key.publicKey();
  base::Bytes signature = device.SignSPK(id, pub);
  store::SPK row;
  row.id = id;
  row.priv = key.bytes().clone();
  row.pub.assign(pub.begin(), pub.end());
  row.sig = signature;
  row.createdAt = unixSeconds(now);
  row.retiredAt = 0;
  Error err = tx.putSPK(row);
  wire::SignedPreKey out;
  out.set_spk_id(id);
  out.set_pub(str(pub));
  out.set_sig(str(signature));
  if (err) return err;
  return out;
}

Result<std::vector<wire::OneTimePreKey>> newOPKs(store::Tx& tx, uint32_t count) {
  uint32_t start = 1;
  auto next = tx.getKV(kOPKNext);
  if (next) {
    start = readBe32(next->span()).value_or(1);
  } else if (!next.error().is(store::ErrNotFound)) {
    return next.error();
  }
  std::vector<store::OPK> keys;
  std::vector<wire::OneTimePreKey> out;
  keys.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    cryptox::X25519Key k = cryptox::NewX25519();
    auto pub = k.publicKey();
    store::OPK row;
    row.id = start + i;
    row.priv = k.bytes().clone();
    row.pub.assign(pub.begin(), pub.end());
    keys.push_back(std::move(row));
    wire::OneTimePreKey o;
    o.set_opk_id(start + i);
    o.set_pub(str(pub));
    out.push_back(std::move(o));
  }
  if (Error err = tx.putOPKs(keys)) return err;  // the private keys are wiped as `keys` goes
  if (Error err = tx.putKV(kOPKNext, base::bigEndian32(start + count))) return err;
  return out;
}

void Engine::maintainPrekeys(const Context& ctx) {
  const SystemTime at = now();
  const int64_t nowS = unixSeconds(at);
  std::optional<wire::SignedPreKey> upload;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto cur = t.currentSPK();
    if (!cur) return cur.error();
    cur->priv.clear();
    if (nowS - cur->createdAt < kSPKLifetime) {
      auto uploaded = t.getKV(kSPKUploaded);
      if (!uploaded && !uploaded.error().is(store::ErrNotFound)) return uploaded.error();
      std::optional<uint32_t> id = uploaded ? readBe32(uploaded->span()) : std::nullopt;
      if (id != cur->id) {
        wire::SignedPreKey s;
        s.set_spk_id(cur->id);
        s.set_pub(str(cur->pub));
        s.set_sig(str(cur->sig));
        upload = std::move(s);
      }
    } else {
      auto fresh = newSPK(t, self_.Device, cur->id + 1, at);
      if (!fresh) return fresh.error();
      if (Error e = t.retireSPK(cur->id, nowS)) return e;
      upload = std::move(*fresh);
    }
    return t.deleteSPKsRetiredBefore(nowS - kSPKRetention);
  });
  if (err) {
    log_.warn("maintain prekeys", {{"err", err}});
    return;
  }
  if (!upload) return;
  wire::Request req;
  *req.mutable_upload_prekeys()->mutable_spk() = *upload;
  if (auto r = call(ctx, req); !r) {
    log_.warn("upload spk", {{"err", r.error()}});
    return;
  }
  Error saved = tx(ctx, [&](store::Tx& t) { return t.putKV(kSPKUploaded, base::bigEndian32(upload->spk_id())); });
  if (saved) log_.warn("record spk uploaded", {{"err", saved}});
}

void Engine::refillOPKs(const Context& ctx) {
  std::vector<wire::OneTimePreKey> made;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto keys = newOPKs(t, kOPKBatch);
    if (!keys) return keys.error();
    made = std::move(*keys);
    return t.pruneOPKs(kOPKKeep);
  });
  if (err) {
    log_.warn("generate opks", {{"err", err}});
    return;
  }
  wire::Request req;
  for (auto& k : made) *req.mutable_upload_prekeys()->add_opks() = std::move(k);
  if (auto r = call(ctx, req); !r) log_.warn("upload opks", {{"err", r.error()}});
}

}  // namespace quorl::engine
