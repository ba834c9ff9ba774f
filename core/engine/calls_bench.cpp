// Calls through the stand-in server and its forwarding unit on loopback, each beside a reference run in the same
// process, with the ratio in the last column (vs_ref):
//
//   CallSetup   from StartCall until both sides report the call active (invite, accept, both joins and room
//               pushes, ICE and DTLS to the unit); reference: the ICE and DTLS handshake alone between two bare
//               peer connections on the same loopback transport
//   CallCPU     process CPU per participant and 20 ms frame while both sides of a live call speak and play out
//               in real time (both clients and the stand-in); reference: the bare frame work of one
//               participant (Opus encoding and decoding, sealing and opening of one frame each)
#include <benchmark/benchmark.h>

#include <ctime>

#include "core/call/audio/codec.h"
#include "core/call/audio/port.h"
#include "core/call/keyring.h"
#include "core/call/media_testing.h"
#include "core/call/rtc/peer.h"
#include "core/engine/calls.h"
#include "core/engine/engine_harness.h"
#include "testserver/speech_testing.h"

namespace quorl::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Side {
  std::unique_ptr<harness::Client> client;
  std::shared_ptr<audio::Port> port = std::make_shared<audio::Port>();
};

// Two accounts with a direct chat, their media on loopback.
struct Pair {
  TempDir serverDir{false}, dataDir{false};
  std::unique_ptr<testserver::Server> srv;
  Side alice, bob;

  Error setUp() {
    auto s = harness::quietServer(serverDir.path());
    if (!s) return s.error();
    srv = std::move(*s);
    for (auto* side : {&alice, &bob}) {
      const std::string name = side == &alice ? "alice" : "bob";
      side->client = std::make_unique<harness::Client>(*srv, dataDir.path() / name);
      if (Error e = side->client->setUp(newAccount(name), true)) return e;
      side->client->adjustDeps = [port = side->port](Deps& d) {
        d.Audio = port;
        d.NewMedia = realMedia([](call::MediaConfig c) {
          return call::NewMedia(std::move(c), call::MediaTestOptions{.loopbackOnly = true});
        });
      };
      if (Error e = side->client->start()) return e;
      if (!side->client->waitConnected()) return Error(base::ErrDeadlineExceeded);
    }
    return alice.client->startDirect("bob");
  }

  bool waitState(Side& s, const std::string& id, apipb::CallState st) {
    return s.client->waitEvent(
        [&](const apipb::Event& e) {
          return e.has_call_state() && e.call_state().call().call_id() == id && e.call_state().call().state() == st;
        },
        60s);
  }

  // Places a call and waits until both sides are active; the call id, or empty.
  std::string call() {
    std::string id;
    Error err = alice.client->run([&](const Context& ctx) -> Error {
      auto info = alice.client->engine().StartCall(ctx, "bob");
      if (!info) return info.error();
      id = info->call_id();
      return Error();
    });
    if (err) return "";
    bool rang = bob.client->waitEvent(
        [&](const apipb::Event& e) { return e.has_incoming_call() && e.incoming_call().call().call_id() == id; }, 60s);
    if (!rang) return "";
    err = bob.client->run([&](const Context& ctx) { return bob.client->engine().AcceptCall(ctx, id).error(); });
    if (err || !waitState(alice, id, apipb::CALL_ACTIVE) || !waitState(bob, id, apipb::CALL_ACTIVE)) return "";
    return id;
  }

  bool hangup(const std::string& id) {
    Error err = alice.client->run([&](const Context& ctx) { return alice.client->engine().Hangup(ctx, id); });
    return !err && waitState(bob, id, apipb::CALL_ENDED);
  }
};

// The ICE and DTLS handshake between two bare peer connections on loopback UDP; seconds, or a negative value.
double bareHandshake() {
  base::DoneSignal upA, upB;
  rtc::Settings s;
  s.tcp = false;
  s.ipv6 = false;
  s.loopbackOnly = true;
  rtc::Callbacks ca, cb;
  ca.onState = [&](rtc::State st) {
    if (st == rtc::State::Connected) upA.close();
  };
  cb.onState = [&](rtc::State st) {
    if (st == rtc::State::Connected) upB.close();
  };
  ca.onRtp = [](std::span<const uint8_t>) {};
  cb.onRtp = [](std::span<const uint8_t>) {};
  auto t0 = Clock::now();
  auto a = rtc::PeerConnection::Create(s, ca);
  auto b = rtc::PeerConnection::Create(s, cb);
  if (!a || !b) return -1;
  auto ctx = Context::background().withTimeout(20s);
  auto offer = (*a)->Offer(ctx);
  auto answer = offer ? (*b)->Answer(ctx, *offer) : offer;
  bool ok = answer && !(*a)->SetAnswer(*answer) && upA.waitFor(20s) && upB.waitFor(20s);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  (*a)->Close();
  (*b)->Close();
  return ok ? secs : -1;
}

void BM_CallSetup(benchmark::State& state) {
  Pair p;
  if (Error err = p.setUp()) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  double oursSecs = 0, refSecs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string id = p.call();
    if (id.empty()) {
      state.SkipWithError("the call did not become active");
      return;
    }
    oursSecs += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!p.hangup(id)) {
      state.SkipWithError("the call did not end");
      return;
    }
    double ref = bareHandshake();
    if (ref < 0) {
      state.SkipWithError("the bare handshake failed");
      return;
    }
    refSecs += ref;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["setup_ms"] = 1000 * oursSecs / n;
  state.counters["ref_handshake_ms"] = 1000 * refSecs / n;
  state.counters["vs_ref"] = oursSecs / refSecs;
}
BENCHMARK(BM_CallSetup)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// One participant's frame work with the bare pieces, in seconds of process CPU per frame.
double bareFrameCost(size_t frames) {
  auto enc = audio::NewEncoder();
  auto dec = audio::NewDecoder();
  if (!enc || !dec) return -1;
  call::KeyRing tx, rx;
  tx.SetIndex(1);
  auto key = tx.RotateSend();
  if (!key || rx.InstallRecv(1, key->generation, key->key.span())) return -1;
  const auto voice = testserver::speech(50, 1);
  std::vector<int16_t> out(audio::kFrameSamples);
  const double c0 = processCPUSeconds();
  for (size_t f = 0; f < frames; ++f) {
    auto packet =
        enc->Encode(std::span<const int16_t>(voice).subspan((f % 50) * audio::kFrameSamples, audio::kFrameSamples));
    if (!packet) return -1;
    auto sealed = tx.Seal(*packet);
    if (!sealed) return -1;
    call::Opened o = rx.Open(*sealed);
    if (o.err) return -1;
    if (!dec->Decode(o.plaintext.span(), out)) return -1;
  }
  return (processCPUSeconds() - c0) / static_cast<double>(frames);
}

void BM_CallCPU(benchmark::State& state) {
  Pair p;
  if (Error err = p.setUp()) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  constexpr size_t kFrames = 250;  // 5 s
  double oursPerFrame = 0, refPerFrame = 0;
  for (auto _ : state) {
    std::string id = p.call();
    if (id.empty()) {
      state.SkipWithError("the call did not become active");
      return;
    }
    const auto voiceA = testserver::speech(50, 1), voiceB = testserver::speech(50, 2);
    std::vector<int16_t> out(audio::kFrameSamples);
    const double c0 = processCPUSeconds();
    auto next = Clock::now();
    for (size_t f = 0; f < kFrames; ++f) {
      const size_t off = (f % 50) * audio::kFrameSamples;
      p.alice.port->Push(std::span<const int16_t>(voiceA).subspan(off, audio::kFrameSamples));
      p.bob.port->Push(std::span<const int16_t>(voiceB).subspan(off, audio::kFrameSamples));
      p.alice.port->Pull(out);
      p.bob.port->Pull(out);
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    oursPerFrame += (processCPUSeconds() - c0) / 2 / kFrames;
    if (!p.hangup(id)) {
      state.SkipWithError("the call did not end");
      return;
    }
    double ref = bareFrameCost(kFrames);
    if (ref < 0) {
      state.SkipWithError("the bare frame work failed");
      return;
    }
    refPerFrame += ref;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_us_per_frame"] = 1e6 * oursPerFrame / n;
  state.counters["ref_us_per_frame"] = 1e6 * refPerFrame / n;
  state.counters["vs_ref"] = oursPerFrame / refPerFrame;
}
BENCHMARK(BM_CallCPU)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorl::engine
