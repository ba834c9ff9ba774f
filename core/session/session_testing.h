#pragma once
// Test and benchmark helpers: two devices with published prekeys and a session set up between them.

#include <algorithm>
#include <string>

#include "core/cryptox/labels.h"
#include "core/session/ratchet.h"
#include "core/session/x3dh.h"
#include "proto/sig/sig.h"

namespace quorl::session::testing {

inline std::string str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// A device with its account key, signed record, one signed prekey and one one-time prekey.
struct Peer {
  identity::Identity account{"user", identity::ProfileTest, cryptox::NewEd25519()};
  identity::Device device = identity::NewDevice();
  cryptox::X25519Key spk = cryptox::NewX25519();
  cryptox::X25519Key opk = cryptox::NewX25519();
  uint32_t spkID = 7;
  uint32_t opkID = 42;

  Bundle bundle(bool withOPK) const {
    Bundle b;
    b.IKSignPub = account.Public();
    b.Device = device.Record(account);
    wire::v1::SignedPreKey s;
    s.set_spk_id(spkID);
    s.set_pub(str(spk.publicKey()));
    s.set_sig(str(device.SignSPK(spkID, spk.publicKey())));
    b.SPK = s;
    if (withOPK) {
      wire::v1::OneTimePreKey o;
      o.set_opk_id(opkID);
      o.set_pub(str(opk.publicKey()));
      b.OPK = o;
    }
    return b;
  }
};

inline bool sameBytes(const SecretBytes& x, const SecretBytes& y) {
  return x.size() == y.size() && std::equal(x.data(), x.data() + x.size(), y.data());
}
inline bool sameBytes(const std::optional<SecretBytes>& x, const std::optional<SecretBytes>& y) {
  if (x.has_value() != y.has_value()) return false;
  return !x || sameBytes(*x, *y);
}

// Field-by-field equality, cheaper than comparing the JSON forms of large states.
inline bool sameState(const State& x, const State& y) {
  bool fields = sameBytes(x.DHs, y.DHs) && sameBytes(x.DHr, y.DHr) && sameBytes(x.RK, y.RK) &&
                sameBytes(x.CKs, y.CKs) && sameBytes(x.CKr, y.CKr) && sameBytes(x.HKs, y.HKs) &&
                sameBytes(x.HKr, y.HKr) && sameBytes(x.NHKs, y.NHKs) && sameBytes(x.NHKr, y.NHKr) &&
                sameBytes(x.AD, y.AD) && x.Ns == y.Ns && x.Nr == y.Nr && x.PN == y.PN &&
                x.Skipped.has_value() == y.Skipped.has_value();
  if (!fields) return false;
  if (!x.Skipped) return true;
  if (x.Skipped->size() != y.Skipped->size()) return false;
  for (size_t i = 0; i < x.Skipped->size(); ++i) {
    const auto &k = (*x.Skipped)[i], &l = (*y.Skipped)[i];
    if (k.N != l.N || k.At != l.At || !sameBytes(k.HK, l.HK) || !sameBytes(k.MK, l.MK)) {
      return false;
    }
  }
  return true;
}

// Alice initiates to Bob; both ratchet states are ready (Bob cannot send until he has received).
struct Pair {
  Peer alice, bob;
  State a, b;
};

inline bool setUp(Pair& p, bool withOPK = true) {
  auto init = Initiate(p.alice.device, p.bob.bundle(withOPK));
  if (!init) return false;
  auto resp = Respond(p.bob.device, p.bob.spk, init->PreKey.has_opk() ? &p.bob.opk : nullptr,
                      p.alice.device.DH.publicKey(), base::bytesOf(init->PreKey.ek_pub()));
  if (!resp) return false;
  auto a = InitInitiator(init->SK.span(), init->AD, init->HKa.span(), init->NHKb.span(), init->RemoteRatchetPub);
  if (!a) return false;
  p.a = std::move(*a);
  p.b = InitResponder(resp->SK.span(), resp->AD, resp->HKa.span(), resp->NHKb.span(), p.bob.spk);
  return true;
}

}  // namespace quorl::session::testing
