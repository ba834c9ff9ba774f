/*
 * Turns entropy into a BIP-39 phrase and checks whether a given phrase is one. Both directions
 * treat the phrase as a single big-endian bit string, the entropy followed by the first bits of
 * its SHA-256, cut into 11-bit indices into the sorted word list. ToMnemonic reads that string out
 * as words; Valid rebuilds it from the words and compares the checksum.
 */
#include "core/identity/bip39.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/cryptox/cryptox.h"

namespace quorl::identity::bip39 {

namespace {

constexpr size_t kBitsPerWord = 11;

// Bit i of a big-endian bit string.
bool bitAt(std::span<const uint8_t> b, size_t i) { return (b[i / 8] >> (7 - i % 8)) & 1; }

// Only sets bits and never clears them, so the buffer must start zeroed.
void setBit(std::span<uint8_t> b, size_t i) { b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8)); }

}  // namespace

int WordIndex(std::string_view word) {
  // Binary search, so kEnglish must stay sorted; a word past the last entry gives end(), which is
  // tested before it is dereferenced.
  auto it = std::lower_bound(kEnglish.begin(), kEnglish.end(), word);
  if (it == kEnglish.end() || *it != word) return -1;
  return static_cast<int>(it - kEnglish.begin());
}

base::SecretBytes ToMnemonic(std::span<const uint8_t> entropy) {
  if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0) {
    fprintf(stderr, "identity: fatal: mnemonic entropy of %zu bytes\n", entropy.size());
    abort();
  }
  // entropy || checksum byte (its first size/4 bits are the checksum)
  base::SecretBytes bits(entropy.size() + 1);
  std::copy(entropy.begin(), entropy.end(), bits.data());
  auto digest = cryptox::SHA256(entropy);
  bits[entropy.size()] = digest[0];
  cryptox::Zero(digest);

  // 16 bytes give 128 + 4 bits, so 12 words; 32 bytes give 256 + 8 bits, so 24.
  size_t words = (entropy.size() * 8 + entropy.size() / 4) / kBitsPerWord;
  base::SecretBytes out;
  for (size_t w = 0; w < words; ++w) {
    size_t index = 0;
    for (size_t k = 0; k < kBitsPerWord; ++k) index = (index << 1) | bitAt(bits.span(), w * kBitsPerWord + k);
    if (w > 0) out.append(base::bytesOf(" "));
    out.append(base::bytesOf(kEnglish[index]));
  }
  return out;
}

bool Valid(std::string_view phrase) {
  std::vector<int> indices;
  size_t start = 0;
  // With <=, an empty phrase or a trailing space still yields an empty word, which the lookup
  // rejects.
  while (start <= phrase.size()) {
    size_t end = phrase.find(' ', start);
    if (end == std::string_view::npos) end = phrase.size();
    int index = WordIndex(phrase.substr(start, end - start));
    if (index < 0) return false;
    indices.push_back(index);
    if (indices.size() > 24) return false;
    start = end + 1;
  }
  size_t n = indices.size();
  if (n < 12 || n % 3 != 0) return false;

  size_t totalBits = n * kBitsPerWord;
  // One bit in 33 is checksum: 12 words are 132 bits, of which 4 are checksum and 128 are 16 bytes
  // of entropy.
  size_t checksumBits = totalBits / 33;
  size_t entropyBytes = (totalBits - checksumBits) / 8;
  base::SecretBytes bits(entropyBytes + 1);
  for (size_t w = 0; w < n; ++w) {
    for (size_t k = 0; k < kBitsPerWord; ++k) {
      if ((indices[w] >> (kBitsPerWord - 1 - k)) & 1) setBit(bits.span(), w * kBitsPerWord + k);
    }
  }
  cryptox::Zero(indices);
  auto digest = cryptox::SHA256(bits.span().first(entropyBytes));
  // The checksum sits in the top bits of the last byte: the mask is 0xF0 for 12 words and 0xFF for
  // 24.
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - checksumBits));
  bool ok = (digest[0] & mask) == (bits[entropyBytes] & mask);
  cryptox::Zero(digest);
  return ok;
}

}  // namespace quorl::identity::bip39
