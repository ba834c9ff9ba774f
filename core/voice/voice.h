#pragma once
// The voice-note container and its waveform. A note is 48 kHz mono 16-bit samples, cut into 20 ms frames of
// 960 samples (the last one filled with zeros) and encoded with the calls' Opus settings; the container is
// the magic "QRLV1" followed by each frame as a big-endian 16-bit packet length (never 0) and the packet, up
// to the end of the data. No header beyond the magic, no count, no trailer.
//
// Pure: each Encode and Decode makes its own codec; any thread, any number at once.
//
//   auto note = voice::Encode(samples);      // note->container, note->durationMs, note->waveform (64 bytes)
//   auto pcm = voice::Decode(note->container);  // a multiple of 960 samples
//
// Every refusal is or wraps ErrInvalidData; codec set-up failures pass through as the codec gives them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/error.h"

namespace quorl::voice {

inline constexpr size_t kFrameSamples = 960;
inline constexpr size_t kMaxSamples = 14'400'000;                       // 5 minutes at 48 kHz
inline constexpr size_t kMaxDecodedSamples = kMaxSamples + kFrameSamples;  // one frame more
inline constexpr uint32_t kMaxDurationMs = 300'000;
inline constexpr size_t kWaveformBars = 64;
inline constexpr std::string_view kMagic = "QRLV1";
inline constexpr std::string_view kFileName = "voice.qrlv";
inline constexpr std::string_view kMime = "audio/x-quorl-voice";

inline constexpr base::Sentinel ErrInvalidData{"voice: invalid data"};

struct Note {
  base::Bytes container;
  uint32_t durationMs = 0;
  base::Bytes waveform;  // kWaveformBars bytes
};

// 1 to kMaxSamples samples.
base::Result<Note> Encode(std::span<const int16_t> samples);
base::Result<std::vector<int16_t>> Decode(std::span<const uint8_t> data);
// kWaveformBars bytes: the peak of each sixty-fourth of the note, scaled so that the loudest is 255.
base::Bytes Waveform(std::span<const int16_t> samples);
// Little-endian byte pairs to samples (an odd last byte is ignored; callers refuse odd lengths first) and back.
std::vector<int16_t> FromBytes(std::span<const uint8_t> bytes);
base::Bytes PCMBytes(std::span<const int16_t> samples);

}  // namespace quorl::voice
