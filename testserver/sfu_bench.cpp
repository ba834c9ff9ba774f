// The forwarding unit's throughput on loopback: one sender's packets forwarded to N receivers, each
// unprotected once and re-protected per receiving leg. "fwd_per_cpu_s" counts forwarded packets per second of
// the whole process's CPU time (the clients' sending and receiving included, so it understates the unit).
// The reference, "BM_SrtpOnly", is the unit's floor: one unprotect and N protects per packet with libsrtp alone.

#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "core/call/rtc/peer.h"
#include "core/call/rtc/sdp.h"
#include "testserver/bare_client.h"
#include "testserver/sfu.h"

namespace quorl::testserver {
namespace {

using namespace std::chrono_literals;

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Client {
  std::shared_ptr<rtc::PeerConnection> pc;
  base::DoneSignal connected;
};

bool join(Sfu& sfu, const std::string& user, Client& c) {
  rtc::Callbacks cb;
  cb.onState = [&c](rtc::State s) {
    if (s == rtc::State::Connected) c.connected.close();
  };
  cb.onRtp = [](std::span<const uint8_t>) {};
  c.pc = joinBare(sfu, "bench", {user, "d"}, std::move(cb));
  return c.pc && c.connected.waitFor(5s);
}

void BM_Forward(benchmark::State& state) {
  const int receivers = int(state.range(0));
  Sfu sfu{Sfu::Options{}};
  wire::CallRegister reg;
  reg.set_call_id("bench");
  reg.set_kind(wire::CALL_GROUP);
  reg.set_group_id("g");
  std::vector<std::string> names;
  for (int i = 0; i <= receivers; ++i) names.push_back(std::string("u").append(std::to_string(i)));
  sfu.Register({"u0", "d"}, reg, [&](const std::string&) { return std::optional(names); });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i <= receivers; ++i) {
    clients.push_back(std::make_unique<Client>());
    if (!join(sfu, names[size_t(i)], *clients.back())) {
      state.SkipWithError("join failed");
      return;
    }
  }
  std::vector<uint8_t> payload(110, 0x5a);  // a sealed 20 ms Opus frame at 32 kbit/s
  uint64_t sent = 0;
  uint64_t givenUp = 0;  // forwards written off as lost, so that one loss does not stall every later batch
  const uint64_t window = 64u * uint64_t(receivers);
  uint64_t start = sfu.forwarded();
  double cpu0 = processCPUSeconds();
  for (auto _ : state) {
    ++sent;
    clients[0]->pc->WriteRtp(rtc::kOpusPayloadType, uint16_t(sent), uint32_t(960u * sent), payload);
    // At most 64 packets in flight, so that the loopback socket buffers are not the thing measured.
    if (sent % 16 == 0) {
      auto due = [&] { return sent * uint64_t(receivers) - givenUp; };
      auto until = std::chrono::steady_clock::now() + 20ms;
      while (sfu.forwarded() - start + window < due() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20us);
      if (uint64_t done = sfu.forwarded() - start; done + window < due()) givenUp = sent * uint64_t(receivers) - done - window;
    }
  }
  auto want = start + uint64_t(state.iterations()) * uint64_t(receivers);
  auto end = std::chrono::steady_clock::now() + 2s;
  while (sfu.forwarded() < want && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  double cpu = processCPUSeconds() - cpu0;
  double fwd = double(sfu.forwarded() - start);
  state.counters["fwd_per_cpu_s"] = fwd / std::max(cpu, 1e-9);
  state.counters["delivered_pct"] = 100 * fwd / double(std::max<uint64_t>(1, want - start));
  for (auto& c : clients) c->pc->Close();
}
BENCHMARK(BM_Forward)->Arg(1)->Arg(4)->Arg(16)->Iterations(20000)->UseRealTime();

void BM_SrtpOnly(benchmark::State& state) {
  const int receivers = int(state.range(0));
  srtp_init();
  uint8_t key[30] = {1, 2, 3};
  auto session = [&](bool inbound) {
    srtp_policy_t pol{};
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
    pol.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    pol.key = key;
    pol.window_size = 1024;
    srtp_t s = nullptr;
    srtp_create(&s, &pol);
    return s;
  };
  srtp_t sender = session(false), in = session(true);
  std::vector<srtp_t> outs;
  for (int i = 0; i < receivers; ++i) outs.push_back(session(false));
  uint8_t pkt[1500], work[1500];
  uint16_t seq = 0;
  double cpu0 = processCPUSeconds();
  for (auto _ : state) {
    ++seq;
    std::fill(pkt, pkt + 122, 0x5a);
    pkt[0] = 0x80;
    pkt[1] = 111;
    pkt[2] = uint8_t(seq >> 8);
    pkt[3] = uint8_t(seq);
    pkt[8] = 0x12;
    int n = 122;
    srtp_protect(sender, pkt, &n);
    srtp_unprotect(in, pkt, &n);
    for (auto o : outs) {
      std::copy(pkt, pkt + n, work);
      int m = n;
      srtp_protect(o, work, &m);
      benchmark::DoNotOptimize(work);
    }
  }
  state.counters["fwd_per_cpu_s"] = double(state.iterations()) * receivers / (processCPUSeconds() - cpu0);
  for (auto o : outs) srtp_dealloc(o);
  srtp_dealloc(sender);
  srtp_dealloc(in);
}
BENCHMARK(BM_SrtpOnly)->Arg(1)->Arg(4)->Arg(16);

}  // namespace
}  // namespace quorl::testserver
