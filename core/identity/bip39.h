#pragma once
// BIP-39 mnemonics with the English word list: the form of recovery passphrases.

#include <array>
#include <span>
#include <string_view>

#include "core/base/secret.h"

namespace quorl::identity::bip39 {

extern const std::array<std::string_view, 2048> kEnglish;

// The index of a word in the English list, or -1.
int WordIndex(std::string_view word);

// The mnemonic of 16 to 32 bytes of entropy (a multiple of 4): 12 to 24 words joined by single spaces.
// Other entropy sizes are a programming error and stop the process.
base::SecretBytes ToMnemonic(std::span<const uint8_t> entropy);

// Whether a phrase of lower-case words separated by single spaces is a valid mnemonic: 12, 15, 18, 21 or 24
// words, every word in the list, the checksum right.
bool Valid(std::string_view phrase);

}  // namespace quorl::identity::bip39
