#pragma once
// The voice codec of calls and voice notes: Opus at 48 kHz, mono, voice mode, 32 kbit/s constant bitrate, one
// 960-sample (20 ms) frame per packet.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/call/audio/opus.h"

namespace quorl::audio {

using base::Bytes;
using base::Result;

inline constexpr int kOpusBitrate = 32000;
inline constexpr size_t kMaxPacketSize = 1500;

// One encoder per stream; used by one thread.
class Encoder {
 public:
  Encoder(Encoder&&) noexcept = default;
  Encoder& operator=(Encoder&&) noexcept = default;
  // The last packet stays in the buffer: a voice note's sound, zeroed when the encoder goes.
  ~Encoder();

  // One Opus packet of exactly 960 samples, as a fresh copy.
  Result<Bytes> Encode(std::span<const int16_t> pcm);

 private:
  friend Result<Encoder> NewEncoder();
  explicit Encoder(opus::Encoder enc) : enc_(std::move(enc)), buf_(kMaxPacketSize) {}
  opus::Encoder enc_;
  std::vector<uint8_t> buf_;  // made once, reused by every Encode
};

// One decoder per sender or voice note; used by one thread at a time.
class Decoder {
 public:
  // Decodes one non-empty packet into the start of `out` (room for 960 samples needed) without forward error
  // correction, and returns the samples written (at most 960). An empty packet is refused rather than taken
  // for a lost one.
  Result<size_t> Decode(std::span<const uint8_t> packet, std::span<int16_t> out);

 private:
  friend Result<Decoder> NewDecoder();
  explicit Decoder(opus::Decoder dec) : dec_(std::move(dec)) {}
  opus::Decoder dec_;
};

Result<Encoder> NewEncoder();
Result<Decoder> NewDecoder();

}  // namespace quorl::audio
