/*
 * Turns bytes into Base64 and hex text and back, and reads UTF-8 one code point at a time. Both
 * Base64 decoders first check the length, then size a buffer from the trailing padding, then let
 * one shared strict routine fill it; that routine does no bounds checks, so the order matters.
 * Whole-text UTF-8 validation and counting both step through the text with the same
 * single-sequence decoder, which keeps them in agreement on what is well-formed. Nothing is kept
 * between calls.
 */
#include "core/base/encoding.h"

namespace quorl::base {

namespace {

// The position of a character is its six-bit value. b64Value computes the inverse from ranges, so
// the two must change together.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes into `out` (sized by the caller); false on any deviation from the strict form.
bool decodeInto(std::string_view s, uint8_t* out) {
  // Needs a length that is a multiple of four, because each group is read without a bounds check,
  // and an `out` of decodedSize(s) bytes.
  size_t o = 0;
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and never followed by data.
        if (i + 4 != s.size() || k < 2) return false;
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return false;
        v[k] = b64Value(c);
        if (v[k] < 0) return false;
      }
    }
    // For "Zg==" the values are 25, 32, 0, 0, so n is 0x660000 and the single byte written is
    // 0x66, 'f'.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Non-canonical encodings (stray bits in the padding) are refused.
    if (pad == 2 && (n & 0xffff)) return false;
    // With one '=' only the top 16 bits carry data. "Zm8=" leaves the low byte 0, but "Zm9=" sets
    // 0x40 there and is refused, so two texts cannot decode to the same bytes.
    if (pad == 1 && (n & 0xff)) return false;
    out[o++] = uint8_t(n >> 16);
    if (pad < 2) out[o++] = uint8_t(n >> 8);
    if (pad < 1) out[o++] = uint8_t(n);
  }
  return true;
}

size_t decodedSize(std::string_view s) {
  // The subtractions cannot underflow for callers that checked the length: a non-empty text gives
  // at least 3, and at most 2 is taken off. Malformed text such as "====" still gets a size, and
  // decodeInto refuses it.
  size_t n = s.size() / 4 * 3;
  if (!s.empty() && s.back() == '=') --n;
  if (s.size() > 1 && s[s.size() - 2] == '=') --n;
  return n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64Encode(std::span<const uint8_t> b) {
  std::string out(base64Size(b.size()), '\0');
  base64EncodeInto(b, out.data());
  return out;
}

// Writes exactly base64Size(b.size()) characters and no terminating zero.
void base64EncodeInto(std::span<const uint8_t> b, char* out) {
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t n = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    *out++ = kB64[n >> 18];
    *out++ = kB64[(n >> 12) & 63];
    *out++ = kB64[(n >> 6) & 63];
    *out++ = kB64[n & 63];
  }
  size_t rest = b.size() - i;
  if (rest) {
    // Absent bytes count as zero, which gives the zero padding bits that decodeInto insists on.
    uint32_t n = uint32_t(b[i]) << 16;
    if (rest == 2) n |= uint32_t(b[i + 1]) << 8;
    *out++ = kB64[n >> 18];
    *out++ = kB64[(n >> 12) & 63];
    *out++ = rest == 2 ? kB64[(n >> 6) & 63] : '=';
    *out++ = '=';
  }
}

Result<Bytes> base64Decode(std::string_view s) {
  if (s.size() % 4) return errorf("%w: base64 length %d", Error(ErrBadEncoding), s.size());
  Bytes out(decodedSize(s));
  if (!decodeInto(s, out.data())) return errorf("%w: invalid base64", Error(ErrBadEncoding));
  return out;
}

Result<SecretBytes> base64DecodeSecret(std::string_view s) {
  if (s.size() % 4) return errorf("%w: base64 length %d", Error(ErrBadEncoding), s.size());
  // Decodes straight into the secret buffer, so no ordinary Bytes copy of the plaintext is made on
  // the way.
  SecretBytes out(decodedSize(s));
  if (!decodeInto(s, out.data())) return errorf("%w: invalid base64", Error(ErrBadEncoding));
  return out;
}

std::string hexEncode(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view s) {
  if (s.size() % 2) return errorf("%w: odd hex length", Error(ErrBadEncoding));
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
    // Checked after combining nothing yet: a -1 from hexValue must not reach the shift and OR
    // below, where it would pass as a byte.
    if (hi < 0 || lo < 0) return errorf("%w: invalid hex", Error(ErrBadEncoding));
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

std::optional<CodePoint> decodeUtf8(std::string_view s) {
  // Reads past the end yield 0, which lies in no continuation range, so a cut-off sequence fails
  // the same tests as a wrong byte.
  auto at = [&](size_t k) -> uint8_t { return k < s.size() ? static_cast<uint8_t>(s[k]) : 0; };
  auto in = [](uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; };
  // Must come before at(0), which would make an empty text look like a NUL of length 1.
  if (s.empty()) return std::nullopt;
  const uint8_t b = at(0);
  if (b < 0x80) return CodePoint{b, 1};
  // The lead byte fixes the length and the range of the second byte, which excludes overlong forms,
  // surrogates and values past U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) {
    if (!in(at(1), 0x80, 0xBF)) return std::nullopt;
    return CodePoint{char32_t(b & 0x1F) << 6 | (at(1) & 0x3F), 2};
  }
  if (b >= 0xE0 && b <= 0xEF) {
    // E0 followed by less than A0 would encode a value below 0x800, which fits in two bytes; ED
    // followed by more than 9F would land in the surrogates from U+D800.
    const uint8_t lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    if (!in(at(1), lo, hi) || !in(at(2), 0x80, 0xBF)) return std::nullopt;
    return CodePoint{char32_t(b & 0x0F) << 12 | char32_t(at(1) & 0x3F) << 6 | (at(2) & 0x3F), 3};
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // F0 needs at least 90 to reach U+10000, and F4 may go no higher than 8F, which ends at
    // U+10FFFF.
    const uint8_t lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    if (!in(at(1), lo, hi) || !in(at(2), 0x80, 0xBF) || !in(at(3), 0x80, 0xBF)) return std::nullopt;
    return CodePoint{
        char32_t(b & 0x07) << 18 | char32_t(at(1) & 0x3F) << 12 | char32_t(at(2) & 0x3F) << 6 | (at(3) & 0x3F), 4};
  }
  return std::nullopt;
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    auto cp = decodeUtf8(s);
    if (!cp) return false;
    // The length is at least 1 for every decoded code point, so the loop always moves on.
    s.remove_prefix(cp->length);
  }
  return true;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto cp = decodeUtf8(s);
    s.remove_prefix(cp ? cp->length : 1);  // a byte that starts no well-formed sequence counts alone
    ++n;
  }
  return n;
}

}  // namespace quorl::base
