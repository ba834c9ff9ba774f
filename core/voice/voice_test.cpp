// The voice-note container: frame counts, limits, every malformed form, and the waveform.

#include "core/voice/voice.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/base/secret.h"
#include "core/base/testing/memory_scan.h"

namespace quorl::voice {
namespace {

std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / 48'000));
  return s;
}

// The frame lengths of a container, or none when it does not parse.
std::optional<std::vector<size_t>> frames(const base::Bytes& c) {
  if (c.size() < kMagic.size() || std::string_view(reinterpret_cast<const char*>(c.data()), 5) != kMagic) return {};
  std::vector<size_t> out;
  size_t pos = 5;
  while (pos < c.size()) {
    if (c.size() - pos < 2) return {};
    size_t n = static_cast<size_t>(c[pos]) << 8 | c[pos + 1];
    pos += 2 + n;
    if (n == 0 || pos > c.size()) return {};
    out.push_back(n);
  }
  return out;
}

TEST(VoiceContainer, FramesAndDuration) {
  struct Case {
    size_t samples;
    size_t frames;
    uint32_t ms;
  } cases[] = {{1, 1, 0}, {959, 1, 19}, {960, 1, 20}, {961, 2, 20}, {48'000, 50, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    auto note = Encode(tone(c.samples));
    ASSERT_TRUE(note) << note.error().text();
    auto f = frames(note->container);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), c.frames);
    EXPECT_EQ(note->durationMs, c.ms);
    EXPECT_EQ(note->waveform.size(), 64u);
    auto pcm = Decode(note->container);
    ASSERT_TRUE(pcm) << pcm.error().text();
    EXPECT_EQ(pcm->size(), c.frames * 960);
  }
}

TEST(VoiceContainer, LengthLimits) {
  auto longest = Encode(std::vector<int16_t>(kMaxSamples));
  ASSERT_TRUE(longest) << longest.error().text();
  EXPECT_EQ(frames(longest->container)->size(), 15'000u);
  EXPECT_EQ(longest->durationMs, 300'000u);

  for (size_t n : {size_t{0}, kMaxSamples + 1}) {
    auto bad = Encode(std::vector<int16_t>(n));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(ErrInvalidData));
    EXPECT_EQ(bad.error().text(), "voice: invalid data: duration must be 1 sample..5 min");
  }
}

TEST(VoiceContainer, MalformedContainers) {
  auto one = Encode(tone(960));
  ASSERT_TRUE(one);
  const base::Bytes& good = one->container;
  auto with = [&](auto change) {
    base::Bytes b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    base::Bytes data;
  } cases[] = {
      {"empty", {}},
      {"four bytes", {'Q', 'R', 'L', 'V'}},
      {"another magic", {'Q', 'R', 'L', 'V', '2'}},
      {"a zero frame length", {'Q', 'R', 'L', 'V', '1', 0, 0}},
      {"one trailing byte", with([](base::Bytes& b) { b.push_back(0); })},
      {"a length past the end", with([](base::Bytes& b) { b.pop_back(); })},
      {"a length field cut", {'Q', 'R', 'L', 'V', '1', 0}},
      {"a packet that does not decode", {'Q', 'R', 'L', 'V', '1', 0, 2, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pcm = Decode(c.data);
    ASSERT_FALSE(pcm);
    EXPECT_TRUE(pcm.error().is(ErrInvalidData)) << pcm.error().text();
  }

  auto magicOnly = Decode(base::Bytes(kMagic.begin(), kMagic.end()));
  ASSERT_TRUE(magicOnly);
  EXPECT_TRUE(magicOnly->empty());
}

// One frame more than a five-minute note decodes; the frame after it is refused, even as the last one.
TEST(VoiceContainer, DecodedLengthLimit) {
  auto one = Encode(std::vector<int16_t>(960));
  ASSERT_TRUE(one);
  const base::Bytes frame(one->container.begin() + 5, one->container.end());
  base::Bytes c(kMagic.begin(), kMagic.end());
  for (size_t i = 0; i < 15'001; ++i) c.insert(c.end(), frame.begin(), frame.end());
  auto ok = Decode(c);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->size(), kMaxDecodedSamples);
  c.insert(c.end(), frame.begin(), frame.end());
  auto over = Decode(c);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrInvalidData));
}

TEST(VoiceWaveform, Table) {
  EXPECT_EQ(Waveform({}), base::Bytes(64, 0));
  EXPECT_EQ(Waveform(std::vector<int16_t>(1000, 0)), base::Bytes(64, 0));

  const int16_t lowest[1] = {-32768};
  base::Bytes one(64, 0);
  one[0] = 255;
  EXPECT_EQ(Waveform(lowest), one);

  // 64 samples: one in each bucket, scaled to the loudest.
  std::vector<int16_t> ramp(64);
  for (size_t i = 0; i < 64; ++i) ramp[i] = static_cast<int16_t>(i * 100);
  auto w = Waveform(ramp);
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(w[63], 255);
  EXPECT_EQ(w[32], 3200 * 255 / 6300);

  // A quiet note still reaches 255 at its loudest point.
  std::vector<int16_t> quiet(4800, 3);
  quiet[4799] = -7;
  auto q = Waveform(quiet);
  EXPECT_EQ(q[63], 255);
  EXPECT_EQ(q[0], 3 * 255 / 7);
}

TEST(VoicePCM, BytesRoundTrip) {
  const int16_t s[] = {0, 1, -1, 32767, -32768, 256};
  auto b = PCMBytes(s);
  EXPECT_EQ(b, (base::Bytes{0, 0, 1, 0, 0xff, 0xff, 0xff, 0x7f, 0x00, 0x80, 0x00, 0x01}));
  EXPECT_EQ(FromBytes(b), std::vector<int16_t>(std::begin(s), std::end(s)));
}

// A note's sound lies in no freed buffer once encoding and decoding are done: only in what they return, which
// the caller wipes. The sound is noise, so that no slice of it occurs anywhere by chance; the slices are taken
// from the middle and from the last frame, which the frame buffers hold last.
TEST(VoiceMemory, EncodingAndDecodingLeaveNoCopyOfTheSound) {
  using base::testing::Needle;
  using base::testing::occurrencesInMemory;
  using Counts = std::vector<size_t>;
  constexpr uint64_t kSeed = 11;
  constexpr size_t kSamples = 48'500;
  std::vector<int16_t> samples(kSamples);
  Needle::bytes(kSeed, 0, kSamples * 2).fill(samples.data());
  auto note = Encode(samples);
  base::secureZero(samples.data(), samples.size() * sizeof(int16_t));
  ASSERT_TRUE(note) << note.error().text();
  const base::Bytes& c = note->container;
  const Needle soundMiddle = Needle::bytes(kSeed, 40'000, 64), soundEnd = Needle::bytes(kSeed, 96'200, 64);
  const Needle packetMiddle = Needle::of(c.data() + c.size() / 2, 64), packetEnd = Needle::of(c.data() + c.size() - 64, 64);
  // The recorded sound nowhere; the encoded sound in the container alone.
  EXPECT_EQ(occurrencesInMemory({soundMiddle, soundEnd, packetMiddle, packetEnd}), (Counts{0, 0, 1, 1}));

  auto pcm = Decode(c);
  ASSERT_TRUE(pcm) << pcm.error().text();
  base::secureZero(note->container.data(), note->container.size());
  ASSERT_EQ(pcm->size(), 51u * kFrameSamples);
  const auto* raw = reinterpret_cast<const uint8_t*>(pcm->data());
  const Needle decodedMiddle = Needle::of(raw + 40'000, 64), decodedEnd = Needle::of(raw + 96'200, 64);
  // The encoded sound nowhere once its container is wiped; the decoded sound in the result alone.
  EXPECT_EQ(occurrencesInMemory({packetMiddle, packetEnd, decodedMiddle, decodedEnd}), (Counts{0, 0, 1, 1}));
  base::secureZero(pcm->data(), pcm->size() * sizeof(int16_t));
  EXPECT_EQ(occurrencesInMemory({decodedMiddle, decodedEnd}), (Counts{0, 0}));
}

}  // namespace
}  // namespace quorl::voice
