#include "core/voice/voice.h"

#include <algorithm>
#include <cstring>

#include "core/base/scope.h"
#include "core/base/secret.h"
#include "core/call/audio/codec.h"

namespace quorl::voice {

using base::Error;
using base::errorf;

base::Result<Note> Encode(std::span<const int16_t> samples) {
  const size_t n = samples.size();
  if (n == 0 || n > kMaxSamples) return errorf("%w: duration must be 1 sample..5 min", Error(ErrInvalidData));
  auto enc = audio::NewEncoder();
  if (!enc) return enc.error();
  // The frame buffer, each packet and the container hold the note's sound: each is zeroed before it is freed,
  // the container's outgrown buffers and a failed note's container included.
  Note note;
  bool done = false;
  std::vector<int16_t> frame(kFrameSamples);
  auto wipe = base::ScopeExit([&] {
    base::secureZero(frame.data(), frame.size() * sizeof(int16_t));
    if (!done) base::secureZero(note.container.data(), note.container.size());
  });
  // About 82 bytes a frame at 32 kbit/s.
  note.container.reserve(kMagic.size() + (n / kFrameSamples + 1) * (2 + 84));
  note.container.insert(note.container.end(), kMagic.begin(), kMagic.end());
  for (size_t off = 0; off < n; off += kFrameSamples) {
    std::fill(frame.begin(), frame.end(), 0);
    const size_t take = std::min(kFrameSamples, n - off);
    std::copy_n(samples.begin() + static_cast<ptrdiff_t>(off), take, frame.begin());
    auto packet = enc->Encode(frame);
    if (!packet) return packet.error();
    const size_t len = packet->size();
    const uint8_t prefix[2] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    base::appendWiped<uint8_t>(note.container, prefix);
    base::appendWiped<uint8_t>(note.container, *packet);
    base::secureZero(packet->data(), packet->size());
  }
  note.durationMs = static_cast<uint32_t>(static_cast<uint64_t>(n) * 1000 / 48'000);
  note.waveform = Waveform(samples);
  done = true;
  return note;
}

namespace {

// The frames of a container that are well formed from its start, at most one past the decoding limit: what
// decoding will fill, so that the samples go into a buffer sized once.
size_t framesAhead(std::span<const uint8_t> data) {
  constexpr size_t kMaxFrames = kMaxDecodedSamples / kFrameSamples + 1;
  size_t frames = 0;
  for (size_t pos = kMagic.size(); frames < kMaxFrames && data.size() - pos >= 2; ++frames) {
    const size_t len = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
    if (len == 0 || len > data.size() - pos - 2) break;
    pos += 2 + len;
  }
  return frames;
}

}  // namespace

base::Result<std::vector<int16_t>> Decode(std::span<const uint8_t> data) {
  if (data.size() < kMagic.size() || std::memcmp(data.data(), kMagic.data(), kMagic.size()) != 0) {
    return ErrInvalidData;
  }
  auto dec = audio::NewDecoder();
  if (!dec) return dec.error();
  // The decoded sound is written into one buffer sized once (a growing one would leave a copy behind in freed
  // memory at each step); the frame buffer, and the samples of a refused note, are zeroed on the way out.
  std::vector<int16_t> out;
  out.reserve(framesAhead(data) * kFrameSamples);
  bool done = false;
  std::vector<int16_t> frame(kFrameSamples);
  auto wipe = base::ScopeExit([&] {
    base::secureZero(frame.data(), frame.size() * sizeof(int16_t));
    if (!done) base::secureZero(out.data(), out.size() * sizeof(int16_t));
  });
  size_t pos = kMagic.size();
  while (pos < data.size()) {
    if (data.size() - pos < 2) return ErrInvalidData;
    const size_t len = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (len == 0 || len > data.size() - pos) return ErrInvalidData;
    auto got = dec->Decode(data.subspan(pos, len), frame);
    if (!got) return errorf("%w: %v", Error(ErrInvalidData), got.error());
    const size_t k = std::min(*got, kFrameSamples);
    base::appendWiped<int16_t>(out, std::span<const int16_t>(frame.data(), k));
    pos += len;
    if (out.size() > kMaxDecodedSamples) return ErrInvalidData;
  }
  done = true;
  return out;
}

base::Bytes Waveform(std::span<const int16_t> samples) {
  base::Bytes out(kWaveformBars, 0);
  const size_t n = samples.size();
  if (n == 0) return out;
  int32_t buckets[kWaveformBars] = {};
  int32_t peak = 1;
  for (size_t i = 0; i < n; ++i) {
    const int32_t mag = std::abs(static_cast<int32_t>(samples[i]));
    // i < n <= 14.4 M, so i * 64 fits easily in 64 bits.
    const size_t b = static_cast<size_t>(static_cast<uint64_t>(i) * kWaveformBars / n);
    buckets[b] = std::max(buckets[b], mag);
    peak = std::max(peak, mag);
  }
  for (size_t j = 0; j < kWaveformBars; ++j) out[j] = static_cast<uint8_t>(buckets[j] * 255 / peak);
  return out;
}

std::vector<int16_t> FromBytes(std::span<const uint8_t> bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
  }
  return out;
}

base::Bytes PCMBytes(std::span<const int16_t> samples) {
  base::Bytes out(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto u = static_cast<uint16_t>(samples[i]);
    out[2 * i] = static_cast<uint8_t>(u);
    out[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
  return out;
}

}  // namespace quorl::voice
