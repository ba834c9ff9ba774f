#pragma once
// Standard Base64 with padding, lower-case hex, and UTF-8: the one place that decides what well-formed
// UTF-8 is and how its code points are counted.
//
//   if (!base::validUtf8(text)) return ErrBadEncoding;
//   if (base::codePoints(password) < 8) ...

#include <cstdint>
#include <optional>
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
// The length of the Base64 text of n bytes, and the text written into `out`, which holds that many bytes (for
// texts that must land straight in a wiped buffer).
constexpr size_t base64Size(size_t n) { return (n + 2) / 3 * 4; }
void base64EncodeInto(std::span<const uint8_t> b, char* out);
// Strict: standard alphabet, padding required, no white space.
Result<Bytes> base64Decode(std::string_view s);
Result<SecretBytes> base64DecodeSecret(std::string_view s);

std::string hexEncode(std::span<const uint8_t> b);
// Accepts upper and lower case.
Result<Bytes> hexDecode(std::string_view s);

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One code point and the number of bytes that encode it.
struct CodePoint {
  char32_t value;
  size_t length;
};
// The code point at the front of `s`; nullopt when `s` does not start with a well-formed sequence (overlong
// forms, surrogates, values past U+10FFFF and cut-off sequences are not well-formed).
std::optional<CodePoint> decodeUtf8(std::string_view s);
// True when all of `s` is well-formed UTF-8.
bool validUtf8(std::string_view s);
// The number of code points, each byte that starts no well-formed sequence counting as one.
size_t codePoints(std::string_view s);

}  // namespace quorl::base
