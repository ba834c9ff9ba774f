#pragma once
// Standard Base64 with padding and lower-case hex.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/secret.h"

namespace quorl::base {

using Bytes = std::vector<uint8_t>;

inline constexpr Sentinel ErrBadEncoding{"bad encoding"};

std::string base64Encode(std::span<const uint8_t> b);
// Strict: standard alphabet, padding required, no white space.
Result<Bytes> base64Decode(std::string_view s);
Result<SecretBytes> base64DecodeSecret(std::string_view s);

std::string hexEncode(std::span<const uint8_t> b);
// Accepts upper and lower case.
Result<Bytes> hexDecode(std::string_view s);

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace quorl::base
