/*
 * Wraps Opus encoding and decoding so that bad arguments and the library's negative status codes
 * come back as errors and good calls return a length. The two factory functions create the state
 * and set the channel count that the codec calls divide by; a default-built or closed record has
 * no state and is refused before that division.
 */
#include "core/call/audio/opus.h"

#include <opus/opus.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace quorl::audio::opus {

base::Error opusError(int code) { return base::errorf("libopus: %s (%d)", opus_strerror(code), code); }

void Encoder::Close() { st_.reset(); }

Result<size_t> Encoder::Encode(std::span<const int16_t> pcm, std::span<uint8_t> out) {
  if (!st_) return base::Error::msg("libopus: encoder closed");
  // The samples are interleaved, so stereo needs an even count: 1920 samples become a frame of
  // 960. The INT_MAX limit keeps the cast below from overflowing.
  if (pcm.empty() || pcm.size() % static_cast<size_t>(channels_) != 0 || pcm.size() > INT_MAX) {
    return base::errorf("libopus: bad pcm length %d", pcm.size());
  }
  if (out.empty()) return base::Error::msg("libopus: empty output buffer");
  const int frame = static_cast<int>(pcm.size()) / channels_;
  const auto max = static_cast<opus_int32>(std::min<size_t>(out.size(), INT32_MAX));
  const opus_int32 n = opus_encode(st_.get(), pcm.data(), frame, out.data(), max);
  if (n < 0) return opusError(n);
  return static_cast<size_t>(n);
}

void Decoder::Close() { st_.reset(); }

Result<size_t> Decoder::Decode(std::optional<std::span<const uint8_t>> packet, std::span<int16_t> pcm) {
  if (!st_) return base::Error::msg("libopus: decoder closed");
  if (pcm.size() < static_cast<size_t>(channels_))
    return base::errorf("libopus: output buffer too small (%d)", pcm.size());
  // libopus takes a zero length as a lost packet, so an empty one would otherwise be concealed
  // instead of reported.
  if (packet && packet->empty()) return base::Error::msg("libopus: empty packet");
  if (packet && packet->size() > INT32_MAX) return opusError(OPUS_INVALID_PACKET);
  // Counts whole samples per channel: a stereo buffer of 1921 gives 960, and the odd place stays
  // unused.
  const int frame = static_cast<int>(std::min<size_t>(pcm.size() / static_cast<size_t>(channels_), INT_MAX));
  const int n =
      packet ? opus_decode(st_.get(), packet->data(), static_cast<opus_int32>(packet->size()), pcm.data(), frame, 0)
             : opus_decode(st_.get(), nullptr, 0, pcm.data(), frame, 0);
  if (n < 0) return opusError(n);
  return static_cast<size_t>(n);
}

Result<Encoder> NewEncoder(int sampleRate, int channels, int application, int bitrate) {
  int err = OPUS_OK;
  Encoder e;
  e.st_.reset(opus_encoder_create(sampleRate, channels, application, &err));
  // A null state without an error code is reported as a failed allocation, so the error never
  // carries OPUS_OK.
  if (err != OPUS_OK || !e.st_) return opusError(err != OPUS_OK ? err : OPUS_ALLOC_FAIL);
  e.channels_ = channels;
  if (int rc = opus_encoder_ctl(e.st_.get(), OPUS_SET_BITRATE(bitrate)); rc != OPUS_OK) return opusError(rc);
  if (int rc = opus_encoder_ctl(e.st_.get(), OPUS_SET_VBR(0)); rc != OPUS_OK) return opusError(rc);
  return e;  // on the error paths above `e` destroys the state
}

Result<Decoder> NewDecoder(int sampleRate, int channels) {
  int err = OPUS_OK;
  Decoder d;
  d.st_.reset(opus_decoder_create(sampleRate, channels, &err));
  if (err != OPUS_OK || !d.st_) return opusError(err != OPUS_OK ? err : OPUS_ALLOC_FAIL);
  d.channels_ = channels;
  return d;
}

}  // namespace quorl::audio::opus
