#include "core/attach/attach.h"

#include "core/cryptox/labels.h"

namespace quorl::attach {

base::Result<Sealed> Encrypt(std::span<const uint8_t> data) {
  if (data.size() > kMaxSize) return ErrTooLarge;
  Sealed out;
  out.key = cryptox::RandomSecret(kKeySize);
  // The padded plaintext exists only inside the blob's buffer, where sealing overwrites it.
  auto blob = cryptox::SealPadded(out.key.span(), data, base::bytesOf(labels::kAttachment));
  if (!blob) return blob.error();  // the key goes with `out`, wiped
  out.blob = std::move(*blob);
  return out;
}

base::Result<base::SecretBytes> Decrypt(std::span<const uint8_t> key, std::span<const uint8_t> blob) {
  return cryptox::OpenPadded(key, blob, base::bytesOf(labels::kAttachment));
}

}  // namespace quorl::attach
