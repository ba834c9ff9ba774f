/*
 * Checks the codec end to end and the exact error texts of each layer. The first test sends a
 * synthetic voice through an encoder and a decoder and compares packet size and loudness. The
 * second feeds both with sizes they must refuse, and the last one drives the libopus wrapper
 * directly, including stereo, concealment and use after Close.
 */
#include "core/call/audio/codec.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/call/audio/mixer.h"

namespace quorl::audio {
namespace {

// A voice-like test signal: two harmonics under a syllable-rate envelope.
std::vector<int16_t> voice(size_t frames) {
  std::vector<int16_t> s(frames * kFrameSamples);
  // The two sines together stay within 1.5, so the peak is at most 8000 * 1.5 = 12000 and the cast
  // to 16 bits cannot overflow.
  for (size_t i = 0; i < s.size(); i++) {
    double t = static_cast<double>(i) / kSampleRate;
    double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    s[i] = static_cast<int16_t>(8000 * env * (std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 540 * t)));
  }
  return s;
}

// Mean square per sample, so signals of different lengths compare; an empty span divides by 1 and
// gives 0.
double energy(std::span<const int16_t> s) {
  double e = 0;
  for (int16_t v : s) e += static_cast<double>(v) * v;
  return e / static_cast<double>(s.empty() ? 1 : s.size());
}

TEST(CodecTest, RoundTripAtConstantBitrate) {
  auto enc = NewEncoder();
  ASSERT_TRUE(enc.ok()) << enc.error().text();
  auto dec = NewDecoder();
  ASSERT_TRUE(dec.ok()) << dec.error().text();
  const auto in = voice(25);
  std::vector<int16_t> out(kFrameSamples);
  std::vector<int16_t> decoded;
  for (size_t f = 0; f < 25; f++) {
    // Frames go through in order because both codec states carry over from one packet to the next.
    auto packet = enc->Encode(std::span(in).subspan(f * kFrameSamples, kFrameSamples));
    ASSERT_TRUE(packet.ok()) << packet.error().text();
    // 32 kbit/s without variable bitrate: every 20 ms packet is 80 bytes.
    EXPECT_EQ(packet->size(), 80u) << "frame " << f;
    auto n = dec->Decode(*packet, out);
    ASSERT_TRUE(n.ok()) << n.error().text();
    // Must hold before the append below, which takes all of `out`, also what a short decode would
    // have left from the frame before.
    ASSERT_EQ(*n, kFrameSamples);
    decoded.insert(decoded.end(), out.begin(), out.end());
  }
  // Lossy, so compare loudness after the codec has settled, not samples.
  const double ein = energy(std::span(in).subspan(5 * kFrameSamples));
  // Skips the same 5 frames (100 ms) as the input, which leaves 20 frames on each side.
  const double eout = energy(std::span(decoded).subspan(5 * kFrameSamples));
  // Energy is a squared measure, so the factors 0.5 and 2.0 allow about 3 dB either way.
  EXPECT_GT(eout, ein * 0.5);
  EXPECT_LT(eout, ein * 2.0);
}

TEST(CodecTest, RefusesWrongSizesAndEmptyPackets) {
  auto enc = NewEncoder();
  ASSERT_TRUE(enc.ok());
  auto dec = NewDecoder();
  ASSERT_TRUE(dec.ok());

  struct EncodeCase {
    size_t samples;
    std::string text;
  };
  for (const auto& c : std::vector<EncodeCase>{
           {959, "opus encode: frame must be 960 samples, got 959"},
           {961, "opus encode: frame must be 960 samples, got 961"},
           {0, "opus encode: frame must be 960 samples, got 0"},
           {1920, "opus encode: frame must be 960 samples, got 1920"},
       }) {
    // Even 1920 samples, two whole frames, are refused rather than split or cut.
    auto r = enc->Encode(std::vector<int16_t>(c.samples));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
  }

  // A valid packet of silence, so the first two decode cases can fail only for the size of `out`.
  auto packet = enc->Encode(std::vector<int16_t>(kFrameSamples));
  ASSERT_TRUE(packet.ok());
  struct DecodeCase {
    Bytes packet;
    size_t out;
    std::string text;
  };
  // The case with both an empty packet and 100 samples pins the order of the checks: the buffer is
  // reported first.
  for (const auto& c : std::vector<DecodeCase>{
           {*packet, 959, "opus decode: out too small (959)"},
           {*packet, 0, "opus decode: out too small (0)"},
           {{}, 960, "opus decode: empty packet"},  // never taken for a lost packet
           {{}, 100, "opus decode: out too small (100)"},
           {{0x03, 0x00}, 960, "opus decode: libopus: corrupted stream (-4)"},  // code 3 with no frames
       }) {
    std::vector<int16_t> out(c.out, 7);
    auto r = dec->Decode(c.packet, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(out, std::vector<int16_t>(c.out, 7));  // nothing written
  }

  // A larger buffer is filled at its start only.
  std::vector<int16_t> big(2 * kFrameSamples, 7);
  // The same decoder has just refused five calls, one of them inside libopus, and must still
  // decode a good packet.
  auto n = dec->Decode(*packet, big);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, kFrameSamples);
  // Index 960 is the first sample after the frame; it keeps its fill value.
  EXPECT_EQ(big[kFrameSamples], 7);
}

TEST(OpusWrapperTest, Errors) {
  // Settings the library refuses, at creation and in the two encoder controls.
  auto badRate = opus::NewEncoder(44100, 1, OPUS_APPLICATION_VOIP, 32000);
  ASSERT_FALSE(badRate.ok());
  EXPECT_EQ(badRate.error().text(), "libopus: invalid argument (-1)");
  // Rate, channels and application are valid here, so the bitrate alone causes the refusal.
  auto badBitrate = opus::NewEncoder(48000, 1, OPUS_APPLICATION_VOIP, -5);
  ASSERT_FALSE(badBitrate.ok());
  EXPECT_EQ(badBitrate.error().text(), "libopus: invalid argument (-1)");
  // Opus decoders take one or two channels.
  auto badDecoder = opus::NewDecoder(48000, 3);
  ASSERT_FALSE(badDecoder.ok());
  EXPECT_EQ(badDecoder.error().text(), "libopus: invalid argument (-1)");

  auto stereo = opus::NewEncoder(48000, 2, OPUS_APPLICATION_VOIP, 32000);
  ASSERT_TRUE(stereo.ok());
  std::vector<uint8_t> out(1500);
  // In stereo the samples come in pairs, so 1919 leaves half a pair over.
  auto odd = stereo->Encode(std::vector<int16_t>(1919), out);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().text(), "libopus: bad pcm length 1919");
  // Zero divides evenly by two channels, so this needs a refusal of its own.
  auto empty = stereo->Encode({}, out);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "libopus: bad pcm length 0");
  auto noOut = stereo->Encode(std::vector<int16_t>(1920), {});
  ASSERT_FALSE(noOut.ok());
  EXPECT_EQ(noOut.error().text(), "libopus: empty output buffer");
  // 1920 samples are 960 per channel, a valid 20 ms frame; the failures above left the encoder
  // usable.
  auto ok = stereo->Encode(std::vector<int16_t>(1920), out);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  stereo->Close();
  // Closing twice must be harmless.
  stereo->Close();
  // The input that worked before the close, so only the closed state can explain the error.
  auto closed = stereo->Encode(std::vector<int16_t>(1920), out);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), "libopus: encoder closed");

  auto dec = opus::NewDecoder(48000, 2);
  ASSERT_TRUE(dec.ok());
  // One sample cannot hold a left and right pair.
  std::vector<int16_t> one(1);
  auto small = dec->Decode(std::nullopt, one);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().text(), "libopus: output buffer too small (1)");
  std::vector<int16_t> pcm(1920);
  // A span that is present but empty differs from std::nullopt and is refused.
  auto emptyPacket = dec->Decode(std::span<const uint8_t>(), pcm);
  ASSERT_FALSE(emptyPacket.ok());
  EXPECT_EQ(emptyPacket.error().text(), "libopus: empty packet");
  // An absent packet is a lost one: the decoder conceals it.
  auto concealed = dec->Decode(std::nullopt, pcm);
  ASSERT_TRUE(concealed.ok()) << concealed.error().text();
  // The count is per channel: 1920 interleaved samples are 960 pairs.
  EXPECT_EQ(*concealed, 960u);
  dec->Close();
  // Concealment needs the decoder's state too, so it is refused after the close.
  auto closedDec = dec->Decode(std::nullopt, pcm);
  ASSERT_FALSE(closedDec.ok());
  EXPECT_EQ(closedDec.error().text(), "libopus: decoder closed");
}

}  // namespace
}  // namespace quorl::audio
