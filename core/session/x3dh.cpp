/*
 * Turns three or four X25519 agreements into the same secrets on both sides of a new session.
 * Initiate verifies the bundle before using a key from it, then makes an ephemeral key and records
 * in PreKey which prekeys it used. Respond takes the matching private keys and the ephemeral
 * public key. Both fill a local KeyMaterial in the same order and then call derive, so reordering
 * the add calls on one side alone would make the secrets differ.
 */
#include "core/session/x3dh.h"

#include "core/cryptox/labels.h"
#include "proto/sig/sig.h"

namespace quorl::session {

namespace {

// The three or four agreement values, in order; each is overwritten when this goes away.
class KeyMaterial {
 public:
  // Adds one agreement value; false (and an error) at the first failure.
  bool add(const cryptox::X25519Key& priv, ByteView pub) {
    auto d = cryptox::DH(priv, pub);
    if (!d) {
      err_ = base::errorf("x3dh: dh: %w", d.error());
      return false;
    }
    values_.push_back(std::move(*d));
    return true;
  }
  const base::Error& error() const { return err_; }

  // HKDF over 32 bytes of 0xFF || DH1 || DH2 || DH3 [|| DH4], split into SK, HKa, NHKb.
  void derive(SecretBytes& sk, SecretBytes& hka, SecretBytes& nhkb) const {
    // Three values make 32 + 96 = 128 bytes of input, four make 160.
    SecretBytes km(32 + 32 * values_.size());
    std::fill(km.data(), km.data() + 32, 0xFF);
    for (size_t i = 0; i < values_.size(); ++i) {
      std::copy(values_[i].data(), values_[i].data() + 32, km.data() + 32 + 32 * i);
    }
    SecretBytes out = cryptox::HKDF(km.span(), Bytes(32, 0), labels::kX3DH, 96);
    sk = SecretBytes(out.span().subspan(0, 32));
    hka = SecretBytes(out.span().subspan(32, 32));
    nhkb = SecretBytes(out.span().subspan(64, 32));
  }

 private:
  std::vector<SecretBytes> values_;
  base::Error err_;
};

ByteView view(const std::string& s) { return base::bytesOf(s); }

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

Result<Initiation> Initiate(const identity::Device& own, const Bundle& bundle) {
  const wire::v1::DeviceRecord* record = bundle.Device ? &*bundle.Device : nullptr;
  if (auto err = sig::VerifyDeviceRecord(bundle.IKSignPub, record)) {
    return base::errorf("x3dh: device record: %w", err);
  }
  // A missing record has already failed above, so the dereference holds here.
  if (auto err = sig::VerifySPK(view(record->device_key_pub()), bundle.SPK ? &*bundle.SPK : nullptr)) {
    return base::errorf("x3dh: spk: %w", err);
  }
  // VerifySPK gets null for a missing prekey and refuses it, so this dereference holds too.
  const wire::v1::SignedPreKey& spk = *bundle.SPK;
  ByteView theirDevice = view(record->device_dh_pub());

  cryptox::X25519Key ek = cryptox::NewX25519();
  auto ekPub = ek.publicKey();
  Initiation out;
  out.PreKey.set_spk_id(spk.spk_id());
  out.PreKey.set_ek_pub(std::string(ekPub.begin(), ekPub.end()));
  if (bundle.OPK) {
    out.PreKey.set_has_opk(true);
    out.PreKey.set_opk_id(bundle.OPK->opk_id());
  }

  KeyMaterial km;
  // The chain stops at the first failed add, so km.error() carries that failure's cause.
  bool ok = km.add(own.DH, view(spk.pub())) && km.add(ek, theirDevice) && km.add(ek, view(spk.pub())) &&
            (!bundle.OPK || km.add(ek, view(bundle.OPK->pub())));
  if (!ok) return km.error();
  km.derive(out.SK, out.HKa, out.NHKb);

  out.AD = concat(own.DH.publicKey(), theirDevice);
  out.RemoteRatchetPub = Bytes(spk.pub().begin(), spk.pub().end());
  return out;
}

Result<Response> Respond(const identity::Device& own, const cryptox::X25519Key& spk, const cryptox::X25519Key* opk,
                         ByteView initiatorKey, ByteView ephemeralKey) {
  KeyMaterial km;
  // Mirrors Initiate with private and public halves swapped: spk with initiatorKey equals the
  // initiator's device key with the signed prekey.
  bool ok = km.add(spk, initiatorKey) && km.add(own.DH, ephemeralKey) && km.add(spk, ephemeralKey) &&
            (!opk || km.add(*opk, ephemeralKey));
  if (!ok) return km.error();
  Response out;
  km.derive(out.SK, out.HKa, out.NHKb);
  // The initiator's key goes first here too, not the own key, or AD would differ between the
  // sides.
  out.AD = concat(initiatorKey, own.DH.publicKey());
  return out;
}

}  // namespace quorl::session
