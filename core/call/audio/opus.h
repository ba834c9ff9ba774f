#pragma once
// A thin layer over the Opus library: an encoder or decoder record owns its Opus state and channel count and
// turns the library's status codes into errors. Not locked: each record is used by one thread at a time.

#include <opus/opus.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/base/error.h"
#include "core/base/scope.h"

namespace quorl::audio::opus {

using base::Result;

class Encoder {
 public:
  Encoder() = default;

  // One packet of `pcm` (interleaved, a whole frame per channel) into `out`; returns the packet's length.
  Result<size_t> Encode(std::span<const int16_t> pcm, std::span<uint8_t> out);
  // Destroys the state once; later calls do nothing.
  void Close();

 private:
  friend Result<Encoder> NewEncoder(int sampleRate, int channels, int application, int bitrate);
  std::unique_ptr<::OpusEncoder, base::Deleter<opus_encoder_destroy>> st_;
  int channels_ = 0;
};

class Decoder {
 public:
  Decoder() = default;

  // Decodes one packet into `pcm` (forward error correction off) and returns the samples per channel. An absent
  // packet asks for loss concealment; a present but empty one is an error.
  Result<size_t> Decode(std::optional<std::span<const uint8_t>> packet, std::span<int16_t> pcm);
  void Close();

 private:
  friend Result<Decoder> NewDecoder(int sampleRate, int channels);
  std::unique_ptr<::OpusDecoder, base::Deleter<opus_decoder_destroy>> st_;
  int channels_ = 0;
};

// An encoder with the given bitrate set and variable bitrate off (constant bitrate).
Result<Encoder> NewEncoder(int sampleRate, int channels, int application, int bitrate);
Result<Decoder> NewDecoder(int sampleRate, int channels);

// "libopus: <the library's text> (<code>)".
base::Error opusError(int code);

}  // namespace quorl::audio::opus
