#include "core/call/audio/echo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/call/audio/mixer.h"

namespace quorl::audio {
namespace {

// Far-end speech stand-in: noise under a syllable-like envelope, so the pre-processor's denoiser does not take
// it for steady background noise.
std::vector<int16_t> farSignal(size_t frames) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 1);
  std::vector<int16_t> s(frames * kFrameSamples);
  for (size_t i = 0; i < s.size(); i++) {
    double t = static_cast<double>(i) / kSampleRate;
    double env = std::max(0.0, std::sin(2 * M_PI * 2.5 * t));
    s[i] = static_cast<int16_t>(std::clamp(5000 * env * noise(rng), -32000.0, 32000.0));
  }
  return s;
}

// What the microphone hears of it: a 10 ms late, halved copy.
std::vector<int16_t> echoOf(const std::vector<int16_t>& far) {
  std::vector<int16_t> near(far.size());
  const size_t delay = 480;
  for (size_t i = delay; i < far.size(); i++) near[i] = static_cast<int16_t>(far[i - delay] / 2);
  return near;
}

double totalEnergy(std::span<const int16_t> s) {
  double e = 0;
  for (int16_t v : s) e += static_cast<double>(v) * v;
  return e;
}

// Runs the canceller over the whole signals and returns the output energy of the last `tail` frames.
double residual(EchoCanceller& aec, const std::vector<int16_t>& near, const std::vector<int16_t>& far, size_t tail) {
  const size_t frames = near.size() / kFrameSamples;
  std::vector<int16_t> out(kFrameSamples);
  double e = 0;
  for (size_t f = 0; f < frames; f++) {
    aec.Process(std::span(near).subspan(f * kFrameSamples, kFrameSamples),
                std::span(far).subspan(f * kFrameSamples, kFrameSamples), out);
    if (f >= frames - tail) e += totalEnergy(out);
  }
  return e;
}

TEST(EchoCancellerTest, RemovesTheEchoOfWhatWasPlayed) {
  const size_t frames = 150;  // 3 s: the filter adapts within the first part
  const auto far = farSignal(frames);
  const auto near = echoOf(far);
  const double nearTail = totalEnergy(std::span(near).subspan((frames - 50) * kFrameSamples));

  EchoCanceller aec;
  ASSERT_FALSE(aec.inert());
  const double cancelled = residual(aec, near, far, 50);

  // The same capture without the played reference: only the pre-processor works on it.
  EchoCanceller blind;
  const std::vector<int16_t> silence(far.size(), 0);
  const double uncancelled = residual(blind, near, silence, 50);

  EXPECT_LT(cancelled, nearTail * 0.01) << "less than 20 dB of echo reduction";
  EXPECT_LT(cancelled, uncancelled * 0.1) << "the reference made no difference";
}

TEST(EchoCancellerTest, CopiesWhatItCannotProcess) {
  struct Case {
    size_t near, far, out;
    size_t copied;
  };
  const std::vector<Case> cases = {
      {480, 960, 960, 480},  // a partial capture frame
      {960, 480, 960, 960},  // a partial reference
      {960, 960, 959, 959},  // an output too small
      {1000, 960, 960, 960}, {0, 960, 960, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.near << "/" << c.far << "/" << c.out);
    EchoCanceller aec;
    std::vector<int16_t> near(c.near);
    for (size_t i = 0; i < near.size(); i++) near[i] = static_cast<int16_t>(i + 1);
    std::vector<int16_t> far(c.far, 100);
    std::vector<int16_t> out(c.out, -1);
    aec.Process(near, far, out);
    for (size_t i = 0; i < c.out; i++) {
      ASSERT_EQ(out[i], i < c.copied ? static_cast<int16_t>(i + 1) : -1) << i;
    }
  }
}

TEST(EchoCancellerTest, ClosedCancellerCopies) {
  EchoCanceller aec;
  aec.Close();
  aec.Close();  // a second close does nothing
  EXPECT_TRUE(aec.inert());
  std::vector<int16_t> near(kFrameSamples), far(kFrameSamples, 500), out(kFrameSamples);
  for (size_t i = 0; i < near.size(); i++) near[i] = static_cast<int16_t>(i * 3);
  aec.Process(near, far, out);
  EXPECT_EQ(out, near);
  aec.Process(near, far, near);  // in place: nothing to do, nothing lost
  for (size_t i = 0; i < near.size(); i++) ASSERT_EQ(near[i], static_cast<int16_t>(i * 3));
}

}  // namespace
}  // namespace quorl::audio
