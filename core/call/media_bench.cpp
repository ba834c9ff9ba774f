// CPU per 20 ms frame on a call's two audio paths, beside the same work done with the bare libraries:
// - send: echo cancellation and pre-processing, Opus encoding, frame sealing (target: well under 1 ms);
// - receive, for 2, 8 and 32 remote senders: opening, replay check, Opus decoding and jitter buffering of one
//   frame per sender, then one mixed playout frame.
// "rt_load_pct" is the share of the 20 ms real-time budget that one frame's work takes on one core.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <opus/opus.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

#include "core/call/audio/codec.h"
#include "core/call/audio/echo.h"
#include "core/call/audio/mixer.h"
#include "core/call/keyring.h"
#include "core/cryptox/cryptox.h"

namespace quorl::call {
namespace {

using audio::kFrameSamples;
// The real-time budget of one frame: 960 samples at 48 kHz.
constexpr double kFrameSeconds = 0.020;
constexpr size_t kCycle = 100;  // distinct frames per stream (2 s), replayed in a loop

// Reads the CPU time of the calling thread alone, so waiting and the work of other threads do not
// count.
double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Measures the thread's CPU time from construction to report().
class LoadMeter {
 public:
  LoadMeter() : start_(threadCPUSeconds()) {}
  void report(benchmark::State& state) const {
    // The max keeps the division valid if no iteration ran.
    const double perFrame =
        (threadCPUSeconds() - start_) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
    // For example, 0.5 ms of CPU per frame is 2.5 percent of the 20 ms budget.
    state.counters["rt_load_pct"] = 100 * perFrame / kFrameSeconds;
  }

 private:
  double start_;
};

// Speech-like audio: noise under a syllable-rate envelope, different per seed.
std::vector<int16_t> speech(size_t frames, unsigned seed) {
  // A fixed seed gives the same samples on each run, so results can be compared.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 1);
  std::vector<int16_t> s(frames * kFrameSamples);
  for (size_t i = 0; i < s.size(); i++) {
    double t = static_cast<double>(i) / audio::kSampleRate;
    // Seed 1 gives a 3 Hz envelope and seed 2 one of 4 Hz. The negative half of the sine is cut to
    // 0, so bursts and pauses alternate.
    double env = std::max(0.0, std::sin(2 * M_PI * (2.0 + seed % 3) * t));
    // The noise has no upper bound, so it is clamped before the cast to stay within 16 bits.
    s[i] = static_cast<int16_t>(std::clamp(4000 * env * noise(rng), -32000.0, 32000.0));
  }
  return s;
}

std::span<const int16_t> frameAt(const std::vector<int16_t>& s, size_t i) {
  // Wraps at the end of the cycle: frame 250 is frame 50 again, which starts at sample 48000.
  return std::span(s).subspan((i % kCycle) * kFrameSamples, kFrameSamples);
}

// Near and far speech have different seeds, so the echo canceller works on two unrelated signals.
void BM_SendPath(benchmark::State& state) {
  const auto near = speech(kCycle, 1);
  const auto far = speech(kCycle, 2);
  audio::EchoCanceller aec;
  auto enc = audio::NewEncoder();
  KeyRing ring;
  ring.SetIndex(1);
  if (!enc || !ring.RotateSend()) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<int16_t> clean(kFrameSamples);
  size_t i = 0;
  // Created after the set-up, so that generating speech and making keys stay out of the measured
  // time.
  LoadMeter meter;
  for (auto _ : state) {
    aec.Process(frameAt(near, i), frameAt(far, i), clean);
    auto packet = enc->Encode(clean);
    auto frame = ring.Seal(*packet);
    // Keeps the compiler from dropping the work because its result is not used.
    benchmark::DoNotOptimize(frame);
    i++;
  }
  meter.report(state);
}

// The same three steps on the bare libraries, with nothing around them.
void BM_SendPathBare(benchmark::State& state) {
  const auto near = speech(kCycle, 1);
  const auto far = speech(kCycle, 2);
  // The echo tail of 4800 samples is 100 ms at 48 kHz.
  SpeexEchoState* echo = speex_echo_state_init(kFrameSamples, 4800);
  int rate = 48000;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pp = speex_preprocess_state_init(kFrameSamples, 48000);
  // Ties the preprocessor to the echo state, so that it also suppresses the echo the canceller
  // leaves behind.
  speex_preprocess_ctl(pp, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  // Turning VBR off gives packets of constant size: 32000 bit/s over 20 ms is 80 bytes.
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  auto key = cryptox::Random(32);
  auto iv = cryptox::Random(12);
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  // Sets cipher and key once. The call in the loop passes null for both and sets just the nonce,
  // so the key set-up is not measured for each frame.
  EVP_EncryptInit_ex(gcm, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);

  std::vector<int16_t> clean(kFrameSamples);
  // The 16 extra bytes hold the GCM tag behind the longest packet.
  std::vector<uint8_t> packet(1500), sealed(1500 + 16);
  size_t i = 0;
  LoadMeter meter;
  for (auto _ : state) {
    speex_echo_cancellation(echo, frameAt(near, i).data(), frameAt(far, i).data(), clean.data());
    speex_preprocess_run(pp, clean.data());
    int n = opus_encode(enc, clean.data(), kFrameSamples, packet.data(), 1500);
    int len = 0;
    EVP_EncryptInit_ex(gcm, nullptr, nullptr, nullptr, iv.data());
    // A null output buffer makes OpenSSL take the input as additional data, which is authenticated
    // but not encrypted.
    EVP_EncryptUpdate(gcm, nullptr, &len, iv.data(), 6);  // a header's worth of additional data
    EVP_EncryptUpdate(gcm, sealed.data(), &len, packet.data(), n);
    EVP_EncryptFinal_ex(gcm, sealed.data() + len, &len);
    // The tag exists only after the final call. GCM adds no padding, so the ciphertext is n bytes
    // long and the tag follows at that offset.
    EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + n);
    benchmark::DoNotOptimize(sealed.data());
    i++;
  }
  meter.report(state);
  EVP_CIPHER_CTX_free(gcm);
  opus_encoder_destroy(enc);
  // The preprocessor refers to the echo state, so it is destroyed first.
  speex_preprocess_state_destroy(pp);
  speex_echo_state_destroy(echo);
}

// kCycle encoded packets per remote sender, each sender with its own speech.
std::vector<std::vector<Bytes>> encodedStreams(size_t senders) {
  std::vector<std::vector<Bytes>> out(senders);
  for (size_t s = 0; s < senders; s++) {
    // Opus encoders carry state from frame to frame, so each sender's stream needs its own.
    auto enc = audio::NewEncoder();
    const auto pcm = speech(kCycle, static_cast<unsigned>(10 + s));
    for (size_t i = 0; i < kCycle; i++) out[s].push_back(*enc->Encode(frameAt(pcm, i)));
  }
  return out;
}

// Encoding and sealing are done before the meter starts. An iteration then handles one frame from
// each sender and pulls one mixed frame.
void BM_ReceivePath(benchmark::State& state) {
  const size_t senders = static_cast<size_t>(state.range(0));
  const auto packets = encodedStreams(senders);
  // Each sender seals its cycle once under its own key; the receiver holds every key.
  KeyRing rx;
  std::vector<std::vector<Bytes>> frames(senders);
  for (size_t s = 0; s < senders; s++) {
    KeyRing tx;
    // Senders get indexes from 1 up, and the receiver installs each key under the same index,
    // which the frames carry in their key ID.
    tx.SetIndex(static_cast<uint8_t>(s + 1));
    auto key = tx.RotateSend();
    // InstallRecv returns an error that is true on failure, hence no negation on the second half.
    if (!key || rx.InstallRecv(static_cast<uint8_t>(s + 1), key->generation, key->key.span())) {
      state.SkipWithError("set-up failed");
      return;
    }
    // The sender never ratchets, so all frames belong to one step and the receiver can open them
    // again in every cycle.
    for (const auto& p : packets[s]) frames[s].push_back(*tx.Seal(p));
  }
  std::vector<audio::Decoder> decoders;
  std::vector<ReplayWindow> windows(senders);
  // One decoder per sender, since decoding depends on the frames that came before in the same
  // stream.
  for (size_t s = 0; s < senders; s++) decoders.push_back(std::move(*audio::NewDecoder()));
  audio::Mixer mixer;
  std::vector<int16_t> pcm(kFrameSamples), out(kFrameSamples);

  uint64_t order = 0;  // counts on across cycles, as a live stream's frame order would
  LoadMeter meter;
  for (auto _ : state) {
    order++;
    for (size_t s = 0; s < senders; s++) {
      Opened o = rx.Open(frames[s][order % kCycle]);
      // The window is given the running order and not the frame's own counter. The counters repeat
      // after 100 frames, and from the second cycle on each frame would be refused as a replay.
      if (!o.err.ok() || !windows[s].Accept(order)) continue;
      auto n = decoders[s].Decode(o.plaintext.span(), pcm);
      if (!n) continue;
      mixer.Push(o.index, order, std::span(pcm).first(*n));
    }
    benchmark::DoNotOptimize(mixer.Pull(out));
  }
  meter.report(state);
}

// The receive work on OpenSSL and Opus alone: one key for all senders, no replay check, no jitter
// buffer, and mixing as a plain sum.
void BM_ReceivePathBare(benchmark::State& state) {
  const size_t senders = static_cast<size_t>(state.range(0));
  const auto packets = encodedStreams(senders);
  auto key = cryptox::Random(32);
  auto iv = cryptox::Random(12);
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(gcm, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  std::vector<std::vector<Bytes>> sealed(senders);
  for (size_t s = 0; s < senders; s++) {
    for (const auto& p : packets[s]) {
      // Room for the ciphertext, as long as the packet, and the 16-byte tag behind it.
      Bytes c(p.size() + 16);
      int len = 0;
      EVP_EncryptInit_ex(gcm, nullptr, nullptr, nullptr, iv.data());
      EVP_EncryptUpdate(gcm, c.data(), &len, p.data(), static_cast<int>(p.size()));
      EVP_EncryptFinal_ex(gcm, c.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_GET_TAG, 16, c.data() + p.size());
      sealed[s].push_back(std::move(c));
    }
  }
  EVP_CIPHER_CTX_free(gcm);
  // Decryption has its own context, again keyed once outside the loop.
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(open, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  std::vector<OpusDecoder*> decoders;
  int err = 0;
  for (size_t s = 0; s < senders; s++) decoders.push_back(opus_decoder_create(48000, 1, &err));
  std::vector<uint8_t> plain(1500);
  std::vector<int16_t> pcm(kFrameSamples), out(kFrameSamples);
  // Sums are kept in 32 bits: 32 senders at full scale reach about 1.05 million, far beyond 16
  // bits.
  std::vector<int32_t> acc(kFrameSamples);

  size_t i = 0;
  LoadMeter meter;
  for (auto _ : state) {
    i++;
    // Cleared for each frame, or the sums would run on from one iteration to the next.
    std::fill(acc.begin(), acc.end(), 0);
    for (size_t s = 0; s < senders; s++) {
      const Bytes& c = sealed[s][i % kCycle];
      const int n = static_cast<int>(c.size()) - 16;
      int len = 0;
      EVP_DecryptInit_ex(open, nullptr, nullptr, nullptr, iv.data());
      EVP_DecryptUpdate(open, plain.data(), &len, c.data(), n);
      // The expected tag must be set before the final call, which compares it. OpenSSL takes a
      // non-const pointer here, hence the cast.
      EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(c.data() + n));
      if (EVP_DecryptFinal_ex(open, plain.data() + len, &len) != 1) continue;
      int got = opus_decode(decoders[s], plain.data(), n, pcm.data(), kFrameSamples, 0);
      // Opus returns a negative number on error, and then nothing is added to the mix.
      for (int k = 0; k < got; k++) acc[static_cast<size_t>(k)] += pcm[static_cast<size_t>(k)];
    }
    // Loud sums are limited to the 16-bit range, as a plain cast would wrap them into noise.
    for (size_t k = 0; k < out.size(); k++) out[k] = static_cast<int16_t>(std::clamp(acc[k], -32768, 32767));
    benchmark::DoNotOptimize(out.data());
  }
  meter.report(state);
  // Cleaning up comes after the report, so it is not part of the load.
  for (auto* d : decoders) opus_decoder_destroy(d);
  EVP_CIPHER_CTX_free(open);
}

BENCHMARK(BM_SendPath)->Name("Media/SendPath")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendPathBare)->Name("Bare/SendPath")->Unit(benchmark::kMicrosecond);
// Each Arg is one run with that many senders, which the function reads as range(0). The bare
// version uses the same counts, so the results pair up.
BENCHMARK(BM_ReceivePath)
    ->Name("Media/ReceivePath")
    ->ArgName("senders")
    ->Arg(2)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceivePathBare)
    ->Name("Bare/ReceivePath")
    ->ArgName("senders")
    ->Arg(2)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorl::call
