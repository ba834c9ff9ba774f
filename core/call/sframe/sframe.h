#pragma once
// Per-frame media encryption in the SFrame format (RFC 9605): a short header with a key identifier (KID) and
// a counter (CTR), then the AES-GCM ciphertext and tag of one media frame, the header being authenticated.
// A Context holds one base key and derives the frame key and salt for whichever KID it is asked to use.
//
// A Context has no lock (its cached derivation changes on use); its owner serialises the calls.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace quorl::sframe {

using base::Bytes;
using base::Result;
using base::SecretBytes;
using ByteView = std::span<const uint8_t>;

inline constexpr base::Sentinel ErrSFrameMalformedHeader{"sframe: malformed header"};
inline constexpr base::Sentinel ErrSFrameDecryption{"sframe: decryption failed"};
inline constexpr base::Sentinel ErrSFrameContextClosed{"sframe: context closed"};
inline constexpr base::Sentinel ErrSFrameEmptyBaseKey{"sframe: empty base key"};
// Its errors carry the suite number: "sframe: unsupported cipher suite 0x0003".
inline constexpr base::Sentinel ErrSFrameUnsupportedSuite{"sframe: unsupported cipher suite"};

// The two cipher suites understood; the call layer uses AES_256_GCM_SHA512_128 only.
inline constexpr uint16_t kSuiteAES128GCMSHA256 = 0x0004;  // AES_128_GCM_SHA256_128
inline constexpr uint16_t kSuiteAES256GCMSHA512 = 0x0005;  // AES_256_GCM_SHA512_128

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxHeaderSize = 17;  // configuration byte, 8 KID bytes, 8 CTR bytes

// A parsed header: its KID, its CTR and how many bytes it took at the start of the frame.
struct Header {
  uint64_t kid = 0;
  uint64_t ctr = 0;
  size_t size = 0;
};

// The header of (kid, ctr): values 0 to 7 inside the configuration byte, larger ones big-endian in the fewest
// bytes that hold them.
Bytes EncodeHeader(uint64_t kid, uint64_t ctr);

// Reads the header at the start of a frame. An empty frame, or one shorter than its configuration byte
// announces, is ErrSFrameMalformedHeader.
Result<Header> Parse(ByteView frame);

class Context {
 public:
  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  uint16_t suite() const;

  // header || ciphertext || tag; the additional data is the header followed by the metadata.
  Result<Bytes> Encrypt(uint64_t kid, uint64_t ctr, ByteView metadata, ByteView plaintext);
  // The plaintext of a whole frame. A frame that does not authenticate is ErrSFrameDecryption, nothing more.
  Result<SecretBytes> Decrypt(ByteView frame, ByteView metadata);

  // Overwrites the base key and the derived key and salt; every later use fails with ErrSFrameContextClosed.
  void Close();

 private:
  struct State;
  explicit Context(std::unique_ptr<State> s);
  friend Result<Context> newContextSuite(uint16_t suite, ByteView baseKey);

  std::unique_ptr<State> s_;
};

// The frame key and salt of one KID (derive_key_salt of RFC 9605) and the nonce of one CTR under that salt;
// what every encryption and decryption uses, open for known-answer checks.
struct KeySalt {
  SecretBytes key;   // 16 or 32 bytes, by suite
  SecretBytes salt;  // 12 bytes
};
Result<KeySalt> deriveKeySalt(uint16_t suite, ByteView baseKey, uint64_t kid);
std::array<uint8_t, kNonceSize> frameNonce(ByteView salt, uint64_t ctr);

// A context of suite AES_256_GCM_SHA512_128 for the base key.
Result<Context> NewContext(ByteView baseKey);
// A context of the given suite (4 or 5).
Result<Context> newContextSuite(uint16_t suite, ByteView baseKey);

}  // namespace quorl::sframe
