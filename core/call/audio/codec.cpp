/*
 * Puts the frame rules of a call around the libopus wrapper. NewEncoder and NewDecoder turn a
 * failed setup into an error, and Encode and Decode check sizes before the library is called.
 * Encoding goes through one buffer reused by each call.
 */
#include "core/call/audio/codec.h"

#include <opus/opus.h>

#include "core/base/secret.h"
#include "core/call/audio/mixer.h"

namespace quorl::audio {

Result<Encoder> NewEncoder() {
  auto enc = opus::NewEncoder(kSampleRate, 1, OPUS_APPLICATION_VOIP, kOpusBitrate);
  if (!enc) return base::errorf("new opus encoder: %w", enc.error());
  return Encoder(std::move(*enc));
}

// A moved-from encoder holds an empty buffer, so its destructor wipes nothing.
Encoder::~Encoder() { base::secureZero(buf_.data(), buf_.size()); }

Result<Bytes> Encoder::Encode(std::span<const int16_t> pcm) {
  if (pcm.size() != kFrameSamples) {
    return base::errorf("opus encode: frame must be %d samples, got %d", kFrameSamples, pcm.size());
  }
  auto n = enc_.Encode(pcm, buf_);
  if (!n) return base::errorf("opus encode: %w", n.error());
  return Bytes(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(*n));
}

Result<Decoder> NewDecoder() {
  auto dec = opus::NewDecoder(kSampleRate, 1);
  if (!dec) return base::errorf("new opus decoder: %w", dec.error());
  return Decoder(std::move(*dec));
}

Result<size_t> Decoder::Decode(std::span<const uint8_t> packet, std::span<int16_t> out) {
  // Checked before the packet, so an empty packet with a 100-sample buffer reports the buffer.
  if (out.size() < kFrameSamples) return base::errorf("opus decode: out too small (%d)", out.size());
  if (packet.empty()) return base::Error::msg("opus decode: empty packet");
  auto n = dec_.Decode(packet, out.first(kFrameSamples));
  if (!n) return base::errorf("opus decode: %w", n.error());
  return *n;
}

}  // namespace quorl::audio
