// Encoding a voice note, as a real-time factor (rtf: seconds of work per second of audio), beside the bare
// Opus encoder with the same settings on the same frames; vs_ref is our time over the reference's.

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <random>

#include "core/voice/voice.h"

namespace quorl::voice {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<int16_t> speech(size_t n) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 1);
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / 48'000;
    double env = std::max(0.0, std::sin(2 * M_PI * 3 * t));
    s[i] = static_cast<int16_t>(std::clamp(5000 * env * noise(rng), -32000.0, 32000.0));
  }
  return s;
}

void BM_EncodeNote(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  const auto pcm = speech(static_cast<size_t>(seconds * 48'000));
  double ours = 0, ref = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto note = Encode(pcm);
    benchmark::DoNotOptimize(note->container.data());
    ours += secondsSince(t0);

    t0 = Clock::now();
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48'000, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32'000));
    opus_encoder_ctl(enc, OPUS_SET_VBR(0));
    unsigned char packet[1500];
    for (size_t off = 0; off + 960 <= pcm.size(); off += 960) {
      benchmark::DoNotOptimize(opus_encode(enc, pcm.data() + off, 960, packet, sizeof packet));
    }
    opus_encoder_destroy(enc);
    ref += secondsSince(t0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rtf"] = ours / n / seconds;
  state.counters["vs_ref"] = ours / ref;
}

BENCHMARK(BM_EncodeNote)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorl::voice
