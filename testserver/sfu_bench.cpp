// The forwarding unit on loopback: one sender's packets forwarded to N receivers, each unprotected once and
// re-protected and sent per receiving leg. "unit_us" is the unit's own CPU time per forwarded packet: the
// process's CPU time less that of the clients' connection threads and of the sending loop. The reference,
// measured in the same run for as many packets, is the unit's floor: one unprotect and N protects and
// `sendto`s per packet with libsrtp and a UDP socket alone ("ref_us"). The last column is their ratio.

#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include "core/base/bigendian.h"
#include "core/call/rtc/peer.h"
#include "core/call/rtc/sdp.h"
#include "testserver/bare_client.h"
#include "testserver/sfu.h"

namespace quorl::testserver {
namespace {

using namespace std::chrono_literals;

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The floor of forwarding `packets` packets to `receivers` legs: per packet one unprotect, and per leg a copy,
// a protect and a `sendto` on loopback. Returns this thread's CPU seconds.
double srtpAndSendFloor(int receivers, uint64_t packets) {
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
  // A socket that receives nothing it is sent is enough: the kernel's part of a send is what counts.
  int sink = ::socket(AF_INET, SOCK_DGRAM, 0), out = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&addr), &len);
  srtp_t sender = session(false), in = session(true);
  std::vector<srtp_t> outs;
  for (int i = 0; i < receivers; ++i) outs.push_back(session(false));
  uint8_t pkt[1500], work[1500];
  const double cpu0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (uint64_t p = 1; p <= packets; ++p) {
    std::fill(pkt, pkt + 122, 0x5a);
    pkt[0] = 0x80;
    pkt[1] = 111;
    base::putBigEndian16(pkt + 2, uint16_t(p));
    pkt[8] = 0x12;
    int n = 122;
    srtp_protect(sender, pkt, &n);
    srtp_unprotect(in, pkt, &n);
    for (auto o : outs) {
      std::copy(pkt, pkt + n, work);
      int m = n;
      srtp_protect(o, work, &m);
      (void)::sendto(out, work, size_t(m), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  const double cpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  for (auto o : outs) srtp_dealloc(o);
  srtp_dealloc(sender);
  srtp_dealloc(in);
  ::close(sink);
  ::close(out);
  return cpu;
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
  auto clientsCPU = [&] {
    double sum = 0;
    for (auto& c : clients) sum += c->pc->ThreadCPUSeconds();
    return sum;
  };
  const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), clients0 = clientsCPU(),
               loop0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    ++sent;
    // A write that fails is a packet lost, written off by the window below like one lost on the way.
    (void)clients[0]->pc->WriteRtp(rtc::kOpusPayloadType, uint16_t(sent), uint32_t(960u * sent), payload);
    // At most 64 packets in flight, so that the loopback socket buffers are not the thing measured.
    if (sent % 16 == 0) {
      auto due = [&] { return sent * uint64_t(receivers) - givenUp; };
      auto until = std::chrono::steady_clock::now() + 20ms;
      while (sfu.forwarded() - start + window < due() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20us);
      if (uint64_t done = sfu.forwarded() - start; done + window < due())
        givenUp = sent * uint64_t(receivers) - done - window;
    }
  }
  auto want = start + uint64_t(state.iterations()) * uint64_t(receivers);
  auto end = std::chrono::steady_clock::now() + 2s;
  while (sfu.forwarded() < want && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  const double unitCPU = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) - (clientsCPU() - clients0) -
                         (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - loop0);
  double fwd = double(sfu.forwarded() - start);
  for (auto& c : clients) c->pc->Close();
  const double refCPU = srtpAndSendFloor(receivers, state.iterations());
  const double refFwd = double(state.iterations()) * receivers;
  state.counters["delivered_pct"] = 100 * fwd / double(std::max<uint64_t>(1, want - start));
  state.counters["unit_us"] = unitCPU / std::max(fwd, 1.0) * 1e6;
  state.counters["ref_us"] = refCPU / refFwd * 1e6;
  state.counters["vs_ref"] = (unitCPU / std::max(fwd, 1.0)) / (refCPU / refFwd);
}
BENCHMARK(BM_Forward)->Arg(1)->Arg(4)->Arg(16)->Iterations(20000)->UseRealTime();

}  // namespace
}  // namespace quorl::testserver
