// Prekeys: the signed prekey (rotated weekly, retired ones kept 48 hours) and the stock of one-time prekeys,
// made here, kept in the database, uploaded and topped up. Failures are only logged; the periodic maintenance
// repairs a missing upload.

#include <algorithm>
#include <optional>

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

namespace {

// The id of the next one-time prekey to make.
Result<uint32_t> nextOPKId(store::Tx& tx) {
  auto next = tx.getKV(kOPKNext);
  if (next) return readBe32(next->span()).value_or(1);
  if (!next.error().is(store::ErrNotFound)) return next.error();
  return 1u;
}

// The first one-time prekey id the server has not confirmed, none when all are.
Result<std::optional<uint32_t>> firstUnconfirmedOPK(store::Tx& tx) {
  auto v = tx.getKV(kOPKConfirmed);
  if (v) return readBe32(v->span());
  if (!v.error().is(store::ErrNotFound)) return v.error();
  return std::optional<uint32_t>();
}

}  // namespace

Result<std::vector<wire::OneTimePreKey>> newOPKs(store::Tx& tx, uint32_t count) {
  auto first = nextOPKId(tx);
  if (!first) return first.error();
  const uint32_t start = *first;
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
  uploadUnconfirmedOPKs(ctx);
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
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    // The new batch counts as unconfirmed until the server takes it, together with any batch before it that
    // it has not taken yet.
    auto unconfirmed = firstUnconfirmedOPK(t);
    if (!unconfirmed) return unconfirmed.error();
    if (!*unconfirmed) {
      auto start = nextOPKId(t);
      if (!start) return start.error();
      if (Error e = t.putKV(kOPKConfirmed, base::bigEndian32(*start))) return e;
    }
    auto keys = newOPKs(t, kOPKBatch);
    if (!keys) return keys.error();
    return t.pruneOPKs(kOPKKeep);
  });
  if (err) {
    log_.warn("generate opks", {{"err", err}});
    return;
  }
  uploadUnconfirmedOPKs(ctx);
}

void Engine::uploadUnconfirmedOPKs(const Context& ctx) {
  wire::Request req;
  uint32_t next = 0;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto first = firstUnconfirmedOPK(t);
    if (!first) return first.error();
    if (!*first) return Error();
    auto n = nextOPKId(t);
    if (!n) return n.error();
    if (**first >= *n) return Error();
    next = *n;
    // Only the newest kOPKKeep ids can still be stored; used keys are gone and need no upload.
    constexpr auto keep = static_cast<uint32_t>(kOPKKeep);
    const uint32_t from = next > keep ? std::max(**first, next - keep) : **first;
    for (uint32_t id = from; id < next; ++id) {
      auto k = t.getOPK(id);
      if (!k) {
        if (k.error().is(store::ErrNotFound)) continue;
        return k.error();
      }
      k->priv.clear();
      auto* o = req.mutable_upload_prekeys()->add_opks();
      o->set_opk_id(id);
      o->set_pub(str(k->pub));
    }
    return Error();
  });
  if (err) {
    log_.warn("read unconfirmed opks", {{"err", err}});
    return;
  }
  if (next == 0) return;  // every key is confirmed
  if (req.upload_prekeys().opks_size() > 0) {
    if (auto r = call(ctx, req); !r) {
      if (!permanent(r.error())) {
        log_.warn("upload opks", {{"err", r.error()}});
        return;
      }
      // Sending the same keys again would be refused again.
      log_.warn("upload opks refused", {{"err", r.error()}});
    }
  }
  Error saved = tx(ctx, [&](store::Tx& t) { return t.putKV(kOPKConfirmed, base::bigEndian32(next)); });
  if (saved) log_.warn("record opks uploaded", {{"err", saved}});
}

}  // namespace quorl::engine
