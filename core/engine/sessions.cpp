// Pairwise sessions: prekey bundles for devices without a session (and for a session reset, whose new session
// goes in front of the old ones), the initiator's first messages, encryption with slot 0, the responder's side,
// decryption that tries every kept slot, and the order and trimming of the slots. Encryption and decryption
// run inside the caller's transaction, so the advanced ratchet state commits together with the message's other
// effects.

#include <algorithm>

#include "core/base/scope.h"
#include "core/cryptox/cryptox.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"
#include "core/session/ratchet.h"
#include "core/transport/auth.h"

namespace quorl::engine {

using base::errorf;
using base::SecretBytes;

namespace {

constexpr size_t kMaxSlots = 3;

// The pending-prekey record: what every message on a session started here carries until the first reply.
base::Bytes pendingJson(const content::PreKeyMessage& pk) {
  base::Json j = base::Json::object();
  j["spk_id"] = pk.spk_id();
  j["opk_id"] = pk.opk_id();
  j["has_opk"] = pk.has_opk();
  j["ek"] = base::base64Encode(bytes(pk.ek_pub()));
  auto text = base::dumpJson(j);
  return base::toBytes(text ? *text : std::string());
}

Result<content::PreKeyMessage> parsePending(std::span<const uint8_t> b) {
  auto j = base::parseJson(base::textOf(b));
  if (!j) return j.error();
  auto spk = base::jsonInt(*j, "spk_id");
  if (!spk) return spk.error();
  auto opk = base::jsonInt(*j, "opk_id");
  if (!opk) return opk.error();
  auto has = base::jsonBool(*j, "has_opk");
  if (!has) return has.error();
  auto ek = base::jsonBytes(*j, "ek");
  if (!ek) return ek.error();
  if (*spk < 0 || *spk > UINT32_MAX || *opk < 0 || *opk > UINT32_MAX) {
    return errorf("%w: pending prekey id out of range", Error(base::ErrBadJson));
  }
  content::PreKeyMessage pk;
  pk.set_spk_id(static_cast<uint32_t>(*spk));
  pk.set_opk_id(static_cast<uint32_t>(*opk));
  pk.set_has_opk(*has);
  pk.set_ek_pub(str(*ek));
  return pk;
}

store::SessionRow copyRow(const store::SessionRow& r) {
  return store::SessionRow{r.state.clone(), r.baseKey, r.pending};
}

}  // namespace

content::Content sessionReset() {
  content::Content c;
  c.mutable_reset();
  return c;
}

bool isSessionReset(std::span<const uint8_t> contentBytes) {
  // Compared as bytes, so that queued content that may hold texts is never decoded into unwiped memory here.
  static const std::string encoded = sessionReset().SerializeAsString();
  return std::equal(contentBytes.begin(), contentBytes.end(), encoded.begin(), encoded.end());
}

Result<std::map<Target, Bundle>> Engine::prepareSessions(const Context& ctx, const std::vector<Target>& targets,
                                                         bool renew) {
  std::vector<Target> missing;
  Error err = tx(ctx, [&](store::Tx& t) {
    for (const auto& target : targets) {
      auto rows = t.sessions(target.user, target.dev);  // wiped when they go
      if (!rows) return rows.error();
      // A session this device started and the peer has not answered yet is as new as a renewal can make it:
      // every message on it carries the prekey data, so it is kept rather than spending another prekey.
      if (rows->empty() || (renew && !rows->front().pending)) missing.push_back(target);
    }
    return Error();
  });
  if (err) return err;

  std::map<Target, Bundle> out;
  for (const auto& target : missing) {
    wire::Request req;
    req.mutable_get_bundle()->set_username(target.user);
    req.mutable_get_bundle()->set_device_id(target.dev);
    auto resp = call(ctx, req);
    if (!resp) return resp.error();
    auto b = applyBundle(ctx, target.user, target.dev, *resp);
    if (!b) return b.error();
    out.emplace(target, std::move(*b));
  }
  return out;
}

Result<Bundle> Engine::applyBundle(const Context& ctx, const std::string& user, const std::string& device,
                                   const wire::Response& resp) {
  if (!resp.has_bundle() || resp.bundle().username() != user || resp.bundle().device().device_id() != device) {
    return errorf("%w: bundle for %s/%s does not match the requested device", Error(ErrPermanentSendFailure), user,
                  device);
  }
  const auto& wb = resp.bundle();
  // A key of the wrong size is never pinned: the directory refuses it the same way.
  if (wb.ik_sign_pub().size() != cryptox::kEd25519PublicSize) return store::ErrPinnedIdentityMismatch;
  Error err = tx(ctx, [&](store::Tx& t) {
    auto revoked = t.deviceRevoked(user, device);
    if (!revoked) return revoked.error();
    if (*revoked) return Error(base::ErrForbidden);
    return t.pinIdentity(user, bytes(wb.ik_sign_pub()));
  });
  if (err) return err;
  Bundle b;
  b.IKSignPub = base::toBytes(wb.ik_sign_pub());
  b.Device = wb.device();
  if (wb.has_spk()) b.SPK = wb.spk();
  if (wb.has_opk()) b.OPK = wb.opk();
  return b;
}

Result<Engine::Sealed> Engine::encryptTo(store::Tx& t, const std::string& user, const std::string& device,
                                         const Bundle* bundle, std::span<const uint8_t> padded) {
  if (Error err = requireVerified(t, user)) return err;
  auto revoked = t.deviceRevoked(user, device);
  if (!revoked) return revoked.error();
  if (*revoked) return base::ErrForbidden;

  auto rows = t.sessions(user, device);
  if (!rows) return rows.error();
  if (rows->empty() && !bundle) return Error::msg(base::sprintf("engine: no session for %s/%s", user, device));
  if (bundle) {
    // A new session goes in front; the older slots stay behind it to open what the peer sealed before it
    // learns of the new one.
    auto init = session::Initiate(self_.Device, *bundle);
    if (!init) {
      return errorf("%w: x3dh with %s/%s: %v", Error(ErrPermanentSendFailure), user, device, init.error().text());
    }
    auto st =
        session::InitInitiator(init->SK.span(), init->AD, init->HKa.span(), init->NHKb.span(), init->RemoteRatchetPub);
    init->SK.clear();
    init->HKa.clear();
    init->NHKb.clear();
    if (!st) return st.error();
    store::SessionRow row;
    row.state = st->Marshal();
    st->Wipe();
    row.baseKey = base::toBytes(init->PreKey.ek_pub());
    row.pending = pendingJson(init->PreKey);
    rows->insert(rows->begin(), std::move(row));
    if (rows->size() > kMaxSlots) rows->resize(kMaxSlots);
  }

  auto st = session::Unmarshal((*rows)[0].state.span());
  if (!st) return st.error();
  auto wipe = base::ScopeExit([&] { st->Wipe(); });
  auto msg = st->Encrypt(padded);
  if (!msg) return msg.error();
  (*rows)[0].state = st->Marshal();  // the old bytes are wiped as they go
  if (Error err = t.putSessions(user, device, *rows)) return err;

  Sealed out;
  if (!(*rows)[0].pending) {
    out.type = wire::ENVELOPE_RATCHET;
    msg->SerializeToString(&out.ciphertext);
    return out;
  }
  auto pk = parsePending(*(*rows)[0].pending);
  if (!pk) return pk.error();
  *pk->mutable_message() = std::move(*msg);
  out.type = wire::ENVELOPE_PREKEY;
  pk->SerializeToString(&out.ciphertext);
  return out;
}

// The responder's side of the key agreement: a new slot for the sender, not yet stored.
struct Responded {
  store::SessionRow row;
  bool hasOpk = false;
  uint32_t opkId = 0;
};

static Result<Responded> respond(store::Tx& t, const identity::Device& own, const wire::DeviceRecord& rec,
                                 const content::PreKeyMessage& m) {
  auto spkRow = t.getSPK(m.spk_id());
  if (!spkRow) return spkRow.error().is(store::ErrNotFound) ? Error(ErrUndecryptable) : spkRow.error();
  auto spk = cryptox::X25519Private(spkRow->priv.span());
  spkRow->priv.clear();
  if (!spk) return spk.error();
  std::optional<cryptox::X25519Key> opk;
  if (m.has_opk()) {
    auto opkRow = t.getOPK(m.opk_id());
    if (!opkRow) return opkRow.error().is(store::ErrNotFound) ? Error(ErrUndecryptable) : opkRow.error();
    auto k = cryptox::X25519Private(opkRow->priv.span());
    opkRow->priv.clear();
    if (!k) return k.error();
    opk = std::move(*k);
  }
  auto r = session::Respond(own, *spk, opk ? &*opk : nullptr, bytes(rec.device_dh_pub()), bytes(m.ek_pub()));
  if (!r) return ErrUndecryptable;
  session::State st = session::InitResponder(r->SK.span(), r->AD, r->HKa.span(), r->NHKb.span(), *spk);
  r->SK.clear();
  r->HKa.clear();
  r->NHKb.clear();
  Responded out;
  out.row.state = st.Marshal();
  st.Wipe();
  out.row.baseKey = base::toBytes(m.ek_pub());
  out.hasOpk = m.has_opk();
  out.opkId = m.opk_id();
  return out;
}

Result<SecretBytes> Engine::decryptPairwise(store::Tx& t, const wire::Envelope& env, const wire::DeviceRecord& rec) {
  const std::string& user = env.from_user();
  const std::string& device = env.from_device();
  auto stored = t.sessions(user, device);
  if (!stored) return stored.error();
  std::vector<store::SessionRow> rows = std::move(*stored);

  content::RatchetMessage msg;
  bool fresh = false;
  std::optional<Responded> responded;
  if (env.type() == wire::ENVELOPE_PREKEY) {
    content::PreKeyMessage pk;
    if (!pk.ParseFromString(env.ciphertext()) || !pk.has_message()) return ErrUndecryptable;
    bool known = std::any_of(rows.begin(), rows.end(),
                             [&](const store::SessionRow& r) { return r.baseKey && str(*r.baseKey) == pk.ek_pub(); });
    if (!known) {
      auto r = respond(t, self_.Device, rec, pk);
      if (!r) return r.error();
      responded = std::move(*r);
      rows.insert(rows.begin(), copyRow(responded->row));
      fresh = true;
    }
    msg = pk.message();
  } else if (env.type() == wire::ENVELOPE_RATCHET) {
    if (!msg.ParseFromString(env.ciphertext())) return ErrUndecryptable;
  } else {
    return ErrUndecryptable;
  }

  const SystemTime at = now();
  for (size_t i = 0; i < rows.size(); ++i) {
    auto st = session::Unmarshal(rows[i].state.span());
    if (!st) continue;
    auto plain = st->Decrypt(&msg, at);
    if (!plain) {
      st->Wipe();
      continue;
    }
    store::SessionRow used = copyRow(rows[i]);
    used.state = st->Marshal();
    st->Wipe();
    used.pending.reset();
    // While the sending slot is a session this device started (a reset's) and the peer has not answered on
    // it, an older slot that opens a message stays where it is: the peer was still sealing on it before it
    // took in the new session, and will drop it once it does, so it must not become the sending slot again.
    const size_t sending = fresh ? 1 : 0;
    const bool keepOrder = i > sending && rows[sending].pending.has_value();
    std::vector<store::SessionRow> next;
    if (!keepOrder) next.push_back(std::move(used));
    for (size_t j = 0; j < rows.size(); ++j) {
      if (j == i) {
        if (keepOrder) next.push_back(std::move(used));
        continue;
      }
      if (fresh && j == 0) continue;  // the fresh slot was not used: its one-time prekey stays unspent
      next.push_back(copyRow(rows[j]));
    }
    if (fresh && i == 0 && responded->hasOpk) {
      if (Error err = t.deleteOPK(responded->opkId)) return err;
    }
    if (next.size() > kMaxSlots) next.resize(kMaxSlots);
    if (Error err = t.putSessions(user, device, next)) return err;
    return std::move(*plain);
  }
  return ErrUndecryptable;  // nothing written: a fresh slot is discarded and its one-time prekey kept
}

}  // namespace quorl::engine
