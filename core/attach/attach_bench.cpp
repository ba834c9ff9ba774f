// Sealing and opening an attachment beside bare libsodium (XChaCha20-Poly1305 over the same bytes, output in
// a fresh buffer) on the same sizes; vs_ref is our time over the reference's (goal: at most 1.1).

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>

#include "core/attach/attach.h"

namespace quorl::attach {
namespace {

using Clock = std::chrono::steady_clock;
// Passed as associated data in the reference calls.
constexpr std::string_view kLabel = "quorl/v1/attachment";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

base::Bytes data(size_t n) {
  base::Bytes b(n);
  randombytes_buf(b.data(), b.size());
  return b;
}

// The bare construction on the same bytes: a fresh nonce, then one call into a fresh buffer.
base::Bytes bareSeal(const uint8_t* key, const base::Bytes& plain) {
  // 24 bytes of nonce in front of the ciphertext and 16 of tag behind it make the 40.
  base::Bytes box(plain.size() + 40);
  randombytes_buf(box.data(), 24);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(box.data() + 24, &n, plain.data(), plain.size(), kLabel.data(),
                                             kLabel.size(), nullptr, box.data(), key);
  return box;
}

// Both seals run in the same iteration, so changes in machine load tend to touch them alike. The
// reported time per iteration spans both, which makes vs_ref the figure to compare.
void BM_Seal(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  const auto plain = data(static_cast<size_t>(state.range(0)));
  uint8_t key[32];
  randombytes_buf(key, sizeof key);
  double ours = 0, ref = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto sealed = Encrypt(plain);
    // Keeps the compiler from dropping work whose output nobody reads.
    benchmark::DoNotOptimize(sealed->blob.data());
    ours += secondsSince(t0);
    t0 = Clock::now();
    auto box = bareSeal(key, plain);
    benchmark::DoNotOptimize(box.data());
    ref += secondsSince(t0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["vs_ref"] = ours / ref;
}

// One blob, sealed before the loop and so untimed, is opened again in each iteration.
void BM_Open(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  const auto plain = data(static_cast<size_t>(state.range(0)));
  auto sealed = Encrypt(plain);
  double ours = 0, ref = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto opened = Decrypt(sealed->key.span(), sealed->blob);
    benchmark::DoNotOptimize(opened->data());
    ours += secondsSince(t0);
    t0 = Clock::now();
    // The padded length, not the data's: 4096 bytes give a blob of 4392, so this buffer holds
    // 4352. The reference decrypts the padding too but does not strip it.
    base::Bytes out(sealed->blob.size() - 40);
    unsigned long long n = 0;
    // The nonce is read from the blob's first 24 bytes; ciphertext and tag follow.
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        out.data(), &n, nullptr, sealed->blob.data() + 24, sealed->blob.size() - 24,
        reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size(), sealed->blob.data(), sealed->key.data());
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.data());
    ref += secondsSince(t0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["vs_ref"] = ours / ref;
}

// 4 KiB, 256 KiB, 4 MiB and 20 MiB; the last equals kMaxSize, the largest input Encrypt accepts.
BENCHMARK(BM_Seal)->Arg(4 << 10)->Arg(256 << 10)->Arg(4 << 20)->Arg(20 << 20)->UseRealTime();
BENCHMARK(BM_Open)->Arg(4 << 10)->Arg(256 << 10)->Arg(4 << 20)->Arg(20 << 20)->UseRealTime();

}  // namespace
}  // namespace quorl::attach
