#pragma once
// The one place where the core touches symmetric cryptography, key agreement and the random source: small
// functions with fixed sizes and fixed failure rules. No state; every function may run on any thread.
//
// A failure of the system random source, or a misuse no caller commits (an HKDF output over 8,160 bytes, an
// Ed25519 private key that is not 64 bytes), stops the process instead of returning an error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace quorl::cryptox {

using base::Bytes;
using base::Result;
using base::SecretBytes;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t kKeySize = 32;    // symmetric keys, X25519 keys, shared secrets
inline constexpr size_t kNonceSize = 24;  // XChaCha20-Poly1305 nonce
inline constexpr size_t kTagSize = 16;    // Poly1305 tag
inline constexpr size_t kSealOverhead = kNonceSize + kTagSize;
inline constexpr size_t kPadBlock = 256;
inline constexpr size_t kHKDFMax = 255 * 32;
inline constexpr size_t kEd25519PrivateSize = 64;  // seed || public key
inline constexpr size_t kEd25519PublicSize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// Every failure of Open and Unpad: callers cannot tell a wrong key from bad padding.
inline constexpr base::Sentinel ErrDecryptionFailed{"cryptox: decryption failed"};
// Seal with a key that is not 32 bytes.
inline constexpr base::Sentinel ErrBadKeyLength{"cryptox: bad key length"};
// Key agreement: a peer public key that is not 32 bytes, a low-order peer key, a stored private key that is
// not 32 bytes.
inline constexpr base::Sentinel ErrBadPublicKey{"cryptox: invalid x25519 public key"};
inline constexpr base::Sentinel ErrLowOrderPoint{"cryptox: x25519 low-order point"};
inline constexpr base::Sentinel ErrBadPrivateKey{"cryptox: invalid x25519 private key"};

// HKDF-SHA-256 (RFC 5869): extract with the salt (empty = the RFC's 32 zero bytes), expand with the info.
SecretBytes HKDF(ByteView secret, ByteView salt, ByteView info, size_t n);
inline SecretBytes HKDF(ByteView secret, ByteView salt, std::string_view info, size_t n) {
  return HKDF(secret, salt, base::bytesOf(info), n);
}

// HMAC-SHA-256, 32 bytes.
SecretBytes HMAC256(ByteView key, ByteView data);

// SHA-256 and SHA-512 digests.
std::array<uint8_t, 32> SHA256(ByteView data);
std::array<uint8_t, 64> SHA512(ByteView data);

// XChaCha20-Poly1305 with a fresh random nonce: nonce (24) || ciphertext || tag (16).
Result<Bytes> Seal(ByteView key, ByteView plaintext, ByteView ad);
// Any failure is ErrDecryptionFailed.
Result<SecretBytes> Open(ByteView key, ByteView box, ByteView ad);
// Pad then Seal, with the padded plaintext built where its ciphertext goes and sealed in place, so that no
// other copy of it exists: Seal(key, Pad(plaintext), ad) in one buffer.
Result<Bytes> SealPadded(ByteView key, ByteView plaintext, ByteView ad);
// Open then Unpad, without copying the opened plaintext; any failure is ErrDecryptionFailed.
Result<SecretBytes> OpenPadded(ByteView key, ByteView box, ByteView ad);
// The length of SealPadded's box for n bytes of plaintext.
constexpr size_t SealedPaddedSize(size_t n) { return (n + kPadBlock) / kPadBlock * kPadBlock + kSealOverhead; }

// An X25519 private key (32 bytes; any 32 bytes are valid, the scalar is clamped when used).
class X25519Key {
 public:
  X25519Key() = default;
  const SecretBytes& bytes() const { return priv_; }
  std::array<uint8_t, 32> publicKey() const;
  X25519Key clone() const;

 private:
  friend X25519Key NewX25519();
  friend Result<X25519Key> X25519Private(ByteView raw);
  explicit X25519Key(SecretBytes priv) : priv_(std::move(priv)) {}
  SecretBytes priv_;
};

X25519Key NewX25519();
// Wraps a stored private key; other than 32 bytes is ErrBadPrivateKey.
Result<X25519Key> X25519Private(ByteView raw);
// X25519(priv, peerPub). A peer key of other than 32 bytes is ErrBadPublicKey; an all-zero result (a
// low-order peer key) is ErrLowOrderPoint.
Result<SecretBytes> DH(const X25519Key& priv, ByteView peerPub);

// Ed25519 (RFC 8032, pure). Private keys are 64 bytes: the 32-byte seed followed by the public key.
SecretBytes NewEd25519();
SecretBytes Ed25519FromSeed(ByteView seed);  // the seed must be 32 bytes
Bytes Ed25519Public(const SecretBytes& priv);
Bytes Ed25519Sign(const SecretBytes& priv, ByteView message);
bool Ed25519Verify(ByteView pub, ByteView signature, ByteView message);

// Argon2id (version 0x13) of the password with the salt: `time` passes over `memoryKiB` KiB in `threads`
// lanes, `n` bytes of output. Parameters the algorithm refuses give ErrArgon2 with its reason.
inline constexpr base::Sentinel ErrArgon2{"cryptox: argon2id failed"};
Result<SecretBytes> Argon2id(ByteView password, ByteView salt, uint32_t time, uint32_t memoryKiB, uint32_t threads,
                             size_t n);

// Random bytes from the system source.
Bytes Random(size_t n);
SecretBytes RandomSecret(size_t n);

// Block padding: the data, 0x80, then zeros up to the next multiple of 256 strictly above the length.
SecretBytes Pad(ByteView data);
// The leading part of the input before its last non-zero byte, which must be 0x80; no copy.
Result<ByteView> Unpad(ByteView data);

// Overwrites every byte of each given buffer; null pointers and absent optionals are skipped.
namespace detail {
inline void zeroOne(SecretBytes& b) { base::secureZero(b.data(), b.size()); }
template <class T>
requires std::is_trivially_copyable_v<T>
void zeroOne(std::vector<T>& v) { base::secureZero(v.data(), v.size() * sizeof(T)); }
inline void zeroOne(std::string& s) { base::secureZero(s.data(), s.size()); }
template <size_t N>
void zeroOne(std::array<uint8_t, N>& a) {
  base::secureZero(a.data(), a.size());
}
template <class T>
void zeroOne(std::optional<T>& o) {
  if (o) zeroOne(*o);
}
template <class T>
void zeroOne(T* p) {
  if (p) zeroOne(*p);
}
inline void zeroOne(std::nullptr_t) {}
}  // namespace detail

template <class... B>
void Zero(B&&... buffers) {
  (detail::zeroOne(buffers), ...);
}

}  // namespace quorl::cryptox
