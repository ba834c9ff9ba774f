#pragma once
// Unsigned integers as big-endian bytes, as the wire formats and stored counters carry them.
//
//   uint8_t header[8];
//   base::putBigEndian32(header, ssrc);
//   uint32_t back = base::getBigEndian32(header);

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorl::base {

// The `n` (1..8) low bytes of `v`, most significant first, into out[0..n).
constexpr void putBigEndian(uint8_t* out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// The value of the `n` (1..8) bytes at `in`, most significant first.
constexpr uint64_t getBigEndian(const uint8_t* in, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | in[i];
  return v;
}

constexpr void putBigEndian16(uint8_t* out, uint16_t v) { putBigEndian(out, v, 2); }
constexpr void putBigEndian32(uint8_t* out, uint32_t v) { putBigEndian(out, v, 4); }
constexpr uint16_t getBigEndian16(const uint8_t* in) { return static_cast<uint16_t>(getBigEndian(in, 2)); }
constexpr uint32_t getBigEndian32(const uint8_t* in) { return static_cast<uint32_t>(getBigEndian(in, 4)); }

constexpr std::array<uint8_t, 4> bigEndian32(uint32_t v) {
  std::array<uint8_t, 4> out{};
  putBigEndian32(out.data(), v);
  return out;
}

}  // namespace quorl::base
