#pragma once
// Sealing of one attachment: the plaintext (a file, an image or a voice note) becomes a blob the server keeps
// without being able to read it, under a fresh 32-byte key that travels only inside end-to-end encrypted
// content. The plaintext is block-padded first, so a blob's length tells the attachment's length only to a
// multiple of 256 bytes: n bytes give a blob of SealedSize(n) = (n + 256) rounded down to 256, plus 40.
//
// Pure apart from the random source; any thread, any number at once.
//
//   auto sealed = attach::Encrypt(data);           // sealed->key (32 bytes), sealed->blob
//   auto plain = attach::Decrypt(key, blob);       // the data again, or ErrDecryptionFailed
//
// Errors: ErrTooLarge from Encrypt; cryptox::ErrDecryptionFailed from Decrypt for a wrong key, a cut or
// changed blob and bad padding alike.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/cryptox/cryptox.h"

namespace quorl::attach {

inline constexpr size_t kMaxSize = 20'971'520;  // 20 MiB, itself allowed
inline constexpr size_t kKeySize = 32;

inline constexpr base::Sentinel ErrTooLarge{"attach: attachment larger than 20 MiB"};

struct Sealed {
  base::SecretBytes key;
  base::Bytes blob;
};

// Nothing is drawn from the random source for data over kMaxSize.
base::Result<Sealed> Encrypt(std::span<const uint8_t> data);
base::Result<base::SecretBytes> Decrypt(std::span<const uint8_t> key, std::span<const uint8_t> blob);

constexpr size_t SealedSize(size_t n) { return cryptox::SealedPaddedSize(n); }

}  // namespace quorl::attach
