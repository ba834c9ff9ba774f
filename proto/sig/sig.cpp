/*
 * Turns a label and an ordered list of parts into one byte string, then signs, verifies or hashes
 * it. Signatures and digests alike are built through Message, so a signer and a verifier given the
 * same label and parts work on the same bytes. The record checks test presence and sizes first and
 * leave the signature to Verify.
 */
#include "proto/sig/sig.h"

#include <algorithm>

#include "core/cryptox/cryptox.h"

namespace quorl::sig {

namespace {

// Fills from the last byte backwards: v = 0x0102 with N = 4 gives 00 00 01 02. N must not exceed
// 8, or the shift would reach the width of v.
template <size_t N>
std::array<uint8_t, N> bigEndian(uint64_t v) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[N - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool allLowerHex(std::string_view s) { return std::all_of(s.begin(), s.end(), isLowerHex); }

}  // namespace

std::array<uint8_t, 4> U32(uint32_t v) { return bigEndian<4>(v); }
std::array<uint8_t, 8> U64(uint64_t v) { return bigEndian<8>(v); }
std::array<uint8_t, 8> I64(int64_t v) { return bigEndian<8>(static_cast<uint64_t>(v)); }

// The length before each part keeps boundaries distinct: ab, c and a, bc give different bytes.
// Label a with the part hi gives 61 00 00 00 00 02 68 69.
Bytes Message(std::string_view label, Parts parts) {
  size_t size = label.size() + 1;
  for (const Part& p : parts) size += 4 + p.bytes().size();
  Bytes out;
  out.reserve(size);
  out.insert(out.end(), label.begin(), label.end());
  out.push_back(0x00);
  for (const Part& p : parts) {
    auto len = U32(static_cast<uint32_t>(p.bytes().size()));
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), p.bytes().begin(), p.bytes().end());
  }
  return out;
}

Bytes Sign(const SecretBytes& priv, std::string_view label, Parts parts) {
  return cryptox::Ed25519Sign(priv, Message(label, parts));
}

base::Error Verify(ByteView pub, ByteView signature, std::string_view label, Parts parts) {
  if (pub.size() != cryptox::kEd25519PublicSize || signature.size() != cryptox::kEd25519SignatureSize) {
    return ErrInvalidSignature;
  }
  if (!cryptox::Ed25519Verify(pub, signature, Message(label, parts))) return ErrInvalidSignature;
  return {};
}

std::array<uint8_t, 32> Digest(std::string_view label, Parts parts) { return cryptox::SHA256(Message(label, parts)); }

std::array<Part, 3> AddDeviceParts(const std::string& deviceID, const std::string& keyPub, const std::string& dhPub) {
  return {Part(deviceID), Part(keyPub), Part(dhPub)};
}

base::Error VerifyDeviceRecord(ByteView ikSignPub, const wire::v1::DeviceRecord* rec) {
  if (!rec || !ValidDeviceID(rec->device_id()) || rec->device_key_pub().size() != 32 ||
      rec->device_dh_pub().size() != 32) {
    return ErrInvalidSignature;
  }
  auto parts = AddDeviceParts(rec->device_id(), rec->device_key_pub(), rec->device_dh_pub());
  return Verify(ikSignPub, base::bytesOf(rec->sig_add_dev()), labels::kAddDevice, parts);
}

base::Error VerifySPK(ByteView deviceKeyPub, const wire::v1::SignedPreKey* spk) {
  if (!spk || spk->pub().size() != 32) return ErrInvalidSignature;
  // The Part only views the temporary U32 array, which lives until this full expression ends, so
  // build it inside the call.
  return Verify(deviceKeyPub, base::bytesOf(spk->sig()), labels::kSignedPreKey, {U32(spk->spk_id()), spk->pub()});
}

std::array<uint8_t, 32> MembersHash(std::vector<std::string> members) {
  // Sorting comes first because unique drops only adjacent repeats: bob, alice, bob becomes alice,
  // bob. The parts view these strings, so they are built last.
  std::sort(members.begin(), members.end());  // std::string compares bytes as unsigned char
  members.erase(std::unique(members.begin(), members.end()), members.end());
  std::vector<Part> parts(members.begin(), members.end());
  return Digest(labels::kMembers, parts);
}

bool ValidUsername(std::string_view s) {
  if (s.size() < 3 || s.size() > 32) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool ValidDeviceID(std::string_view s) { return s.size() == 32 && allLowerHex(s); }

// The length is tested first, so substr(2) stays in range; 34 is the prefix of 2 plus 32 digits.
bool ValidGroupID(std::string_view s) { return s.size() == 34 && s.starts_with("g-") && allLowerHex(s.substr(2)); }

}  // namespace quorl::sig
