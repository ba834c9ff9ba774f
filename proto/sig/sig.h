#pragma once
// The signing construction used for every signed statement and digest of the system: a purpose label, one
// zero byte, then each part as a 4-byte big-endian length followed by its bytes. Devices and the server must
// build byte-identical messages, so the encoding, the order of parts and the labels are protocol.
// No mutable state; every function may run on any thread.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/cryptox/labels.h"
#include "wire/v1/wire.pb.h"

namespace quorl::sig {

using base::Bytes;
using base::SecretBytes;
using ByteView = std::span<const uint8_t>;

inline constexpr base::Sentinel ErrInvalidSignature{"sig: invalid signature"};

// One part of a signed message: a view of bytes or of a text's UTF-8 bytes. It does not own what it shows,
// so build parts inside the call that uses them.
class Part {
 public:
  Part(ByteView b) : b_(b) {}                           // NOLINT
  Part(std::span<uint8_t> b) : b_(b) {}                 // NOLINT
  Part(const Bytes& b) : b_(b) {}                       // NOLINT
  Part(const SecretBytes& b) : b_(b.span()) {}          // NOLINT
  Part(std::string_view s) : b_(base::bytesOf(s)) {}    // NOLINT
  Part(const std::string& s) : b_(base::bytesOf(s)) {}  // NOLINT: protobuf bytes fields are std::string
  Part(const char* s) : b_(base::bytesOf(s)) {}         // NOLINT
  template <size_t N>
  Part(const std::array<uint8_t, N>& a) : b_(a) {}  // NOLINT
  ByteView bytes() const { return b_; }

 private:
  ByteView b_;
};

using Parts = std::span<const Part>;

// Number parts, big-endian.
std::array<uint8_t, 4> U32(uint32_t v);
std::array<uint8_t, 8> U64(uint64_t v);
std::array<uint8_t, 8> I64(int64_t v);  // two's complement

// label || 0x00 || (len32be || part)*
Bytes Message(std::string_view label, Parts parts);
inline Bytes Message(std::string_view label, std::initializer_list<Part> parts) {
  return Message(label, Parts(parts.begin(), parts.size()));
}

// Ed25519 signature (64 bytes) of Message(label, parts) under a 64-byte private key (seed || public).
Bytes Sign(const SecretBytes& priv, std::string_view label, Parts parts);
inline Bytes Sign(const SecretBytes& priv, std::string_view label, std::initializer_list<Part> parts) {
  return Sign(priv, label, Parts(parts.begin(), parts.size()));
}

// Empty error when the signature holds; every failure (key not 32 bytes, signature not 64 bytes, bad
// signature) is ErrInvalidSignature.
base::Error Verify(ByteView pub, ByteView signature, std::string_view label, Parts parts);
inline base::Error Verify(ByteView pub, ByteView signature, std::string_view label, std::initializer_list<Part> parts) {
  return Verify(pub, signature, label, Parts(parts.begin(), parts.size()));
}

// SHA-256 of Message(label, parts): the member digest and the safety fingerprints.
std::array<uint8_t, 32> Digest(std::string_view label, Parts parts);
inline std::array<uint8_t, 32> Digest(std::string_view label, std::initializer_list<Part> parts) {
  return Digest(label, Parts(parts.begin(), parts.size()));
}

// The parts of an add-dev statement, in signing order.
std::array<Part, 3> AddDeviceParts(const std::string& deviceID, const std::string& keyPub, const std::string& dhPub);

// A device record signed by the account identity key: present, a valid device id, 32-byte keys and a valid
// add-dev signature. Every failure is ErrInvalidSignature. An absent record is a null pointer.
base::Error VerifyDeviceRecord(ByteView ikSignPub, const wire::v1::DeviceRecord* rec);
// A signed prekey signed by the device key: present, a 32-byte public key and a valid spk signature.
base::Error VerifySPK(ByteView deviceKeyPub, const wire::v1::SignedPreKey* spk);

// SHA-256 over the sorted (byte-wise), de-duplicated member list with the members label. The input order and
// repeats do not matter.
std::array<uint8_t, 32> MembersHash(std::vector<std::string> members);

// Whole-string identifier patterns: ^[a-z0-9_]{3,32}$, ^[0-9a-f]{32}$, ^g-[0-9a-f]{32}$.
bool ValidUsername(std::string_view s);
bool ValidDeviceID(std::string_view s);
bool ValidGroupID(std::string_view s);

}  // namespace quorl::sig
