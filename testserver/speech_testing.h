#pragma once
// A speech-like test signal and a measure of how well what a listener played matches a voice that was sent,
// for tests of call audio end to end.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/call/audio/mixer.h"

namespace quorl::testserver {

// A speech-like signal: a voiced tone whose pitch glides and whose loudness comes in syllables, over some
// noise. The pre-processor's denoiser would treat a steady tone as noise and remove it.
inline std::vector<int16_t> speech(size_t frames, unsigned seed) {
  std::vector<int16_t> out(frames * audio::kFrameSamples);
  uint32_t rng = seed * 2654435761u + 1;
  double phase = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    double t = double(i) / audio::kSampleRate;
    double pitch = 140 + 40 * std::sin(2 * M_PI * 0.7 * t + seed);
    phase += 2 * M_PI * pitch / audio::kSampleRate;
    double envelope = std::max(0.0, std::sin(2 * M_PI * 3.5 * t + seed));
    double voiced = 0;
    for (int h = 1; h <= 5; ++h) voiced += std::sin(h * phase) / h;
    rng = rng * 1664525u + 1013904223u;
    double noise = (double(rng >> 16) / 65536.0 - 0.5) * 0.05;
    out[i] = int16_t(std::clamp((0.35 * envelope * voiced + noise) * 32767, -32768.0, 32767.0));
  }
  return out;
}

inline double rms(std::span<const int16_t> s) {
  double e = 0;
  for (auto v : s) e += double(v) * v;
  return s.empty() ? 0 : std::sqrt(e / double(s.size()));
}

// Averages each run of six samples: 8 kHz keeps the voice band of `speech` and makes a search of every lag cheap.
inline std::vector<double> reduced(std::span<const int16_t> s) {
  std::vector<double> out(s.size() / 6);
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t k = 0; k < 6; ++k) out[i] += s[6 * i + k];
  return out;
}

// How well what was heard matches a voice that was sent, whatever the loudness: the normalised correlation of
// `heard` with `sent` (played in a loop) at the best lag, taken over windows of 500 ms; the median window's. The
// echo canceller's pre-processor keeps it near 0.5 for the voice that was sent; another voice of the same kind
// stays near 0.2, for no one lag fits a whole window of it.
inline double match(std::span<const int16_t> heard, std::span<const int16_t> sent) {
  const auto h = reduced(heard), v = reduced(sent);
  const size_t win = 4000;  // 500 ms at 8 kHz
  std::vector<double> looped(v);
  for (size_t i = 0; i < win; ++i) looped.push_back(v[i % v.size()]);
  std::vector<double> best;
  for (size_t start = 0; start + win <= h.size(); start += win) {
    double hh = 0;
    for (size_t i = 0; i < win; ++i) hh += h[start + i] * h[start + i];
    double top = 0;
    for (size_t lag = 0; lag < v.size() && hh > 0; ++lag) {
      double hv = 0, vv = 0;
      for (size_t i = 0; i < win; ++i) {
        double x = looped[lag + i];
        hv += h[start + i] * x;
        vv += x * x;
      }
      if (vv > 0) top = std::max(top, hv / std::sqrt(hh * vv));
    }
    best.push_back(top);
  }
  if (best.empty()) return 0;
  std::nth_element(best.begin(), best.begin() + long(best.size() / 2), best.end());
  return best[best.size() / 2];
}

}  // namespace quorl::testserver
