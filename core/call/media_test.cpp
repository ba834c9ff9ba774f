#include "core/call/media.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/base/testing/test_limit.h"
#include "core/call/media_testing.h"
#include "core/call/rtc/peer.h"
#include "core/call/rtc/sdp.h"
#include "core/call/sframe/sframe.h"

namespace quorl::call {
namespace {

using namespace std::chrono_literals;

// A media session answering a bare offering peer that stands for the forwarding unit.
class MediaPeer : public ::testing::Test {
 protected:
  base::Queue<base::Bytes> got{4096};
  base::DoneSignal connected;
  std::shared_ptr<rtc::PeerConnection> unit;
  std::shared_ptr<Media> media;

  void start(std::chrono::milliseconds ratchet = {}, std::optional<base::Logger> log = {}) {
    rtc::Callbacks cb;
    cb.onState = [this](rtc::State s) {
      if (s == rtc::State::Connected) connected.close();
    };
    cb.onRtp = [this](std::span<const uint8_t> p) { got.tryPush(base::Bytes(p.begin(), p.end())); };
    rtc::Settings s;
    s.tcp = false;
    s.ipv6 = false;
    s.loopbackOnly = true;
    unit = rtc::PeerConnection::Create(s, std::move(cb)).value();
    MediaConfig cfg;
    cfg.RatchetInterval = ratchet;
    cfg.Logger = std::move(log);
    MediaTestOptions t;
    t.loopbackOnly = true;
    t.tcp = false;
    media = NewMedia(std::move(cfg), t).value();
    auto ctx = base::Context::background().withTimeout(base::testing::patient(5s));
    auto offer = unit->Offer(ctx);
    ASSERT_TRUE(offer);
    auto answer = media->Answer(ctx, *offer);
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_FALSE(unit->SetAnswer(*answer));
    ASSERT_TRUE(connected.waitFor(base::testing::patient(5s)));
  }

  // Sends one frame as the forwarding unit would forward it.
  void deliver(const base::Bytes& frame, uint16_t seq) {
    ASSERT_FALSE(unit->WriteRtp(rtc::kOpusPayloadType, seq, 960u * seq, frame));
  }

  PeerStat statOf(uint8_t index) {
    auto s = media->Stats();
    auto it = s.Peers.find(index);
    return it == s.Peers.end() ? PeerStat{} : it->second;
  }

  bool waitFor(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + base::testing::patient(5s);
    while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return cond();
  }

  void TearDown() override {
    if (media) media->Close();
    if (unit) unit->Close();
  }
};

base::Bytes opusFrame() {
  auto enc = audio::NewEncoder();
  std::vector<int16_t> pcm(audio::kFrameSamples, 0);
  return enc->Encode(pcm).value();
}

TEST_F(MediaPeer, ReceivePathCountsPerSender) {
  start();
  const uint8_t sender = 7;
  KeyRing tx;
  tx.SetIndex(sender);
  auto key = tx.RotateSend().value();
  auto packet = opusFrame();

  // Before the key is there: counted as failed, and the sender gets its entry.
  auto early = tx.Seal(packet).value();
  deliver(early, 1);
  ASSERT_TRUE(waitFor([&] { return statOf(sender).Failed == 1; }));
  EXPECT_EQ(statOf(sender).Decoded, 0u);

  ASSERT_FALSE(media->InstallKey(sender, key.generation, key.key.span()));
  auto frame = tx.Seal(packet).value();
  deliver(frame, 2);
  deliver(frame, 3);  // the same frame again: a replay, decoded once and not counted
  auto next = tx.Seal(packet).value();
  deliver(next, 4);
  ASSERT_TRUE(waitFor([&] { return statOf(sender).Decoded == 2; }));
  EXPECT_EQ(statOf(sender).Failed, 1u);
  EXPECT_EQ(statOf(sender).Generation, key.generation);

  // A counter beyond 32 bits under a valid key: failed.
  auto ctx = sframe::NewContext(key.key.span()).value();
  auto huge = ctx.Encrypt(PackKID(sender, key.generation, 0), uint64_t{1} << 32, {}, packet).value();
  deliver(huge, 5);
  // Malformed frames are dropped without a count.
  deliver(base::Bytes{0xff}, 6);
  ASSERT_TRUE(waitFor([&] { return statOf(sender).Failed == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(statOf(sender).Failed, 2u);
  EXPECT_EQ(statOf(sender).Decoded, 2u);

  media->RemovePeer(sender);
  EXPECT_EQ(media->Stats().Peers.count(sender), 0u);
}

TEST_F(MediaPeer, NothingLeavesBeforeAKeyThenSilenceKeepsTheStreamAlive) {
  start(1s);  // keep-alive every 500 ms
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(got.size(), 0u) << "no send key, no packet";

  auto key = media->Rotate(3);
  ASSERT_TRUE(key);
  auto [gen, has] = media->SendGeneration();
  EXPECT_TRUE(has);
  EXPECT_EQ(gen, key->generation);
  auto first = got.pop(&base::Context::background().withTimeout(3s).doneSignal());
  auto second = got.pop(&base::Context::background().withTimeout(3s).doneSignal());
  ASSERT_TRUE(first && second);
  auto h1 = rtc::ParseRtp(*first).value(), h2 = rtc::ParseRtp(*second).value();
  EXPECT_EQ(h1.payloadType, rtc::kOpusPayloadType);
  EXPECT_EQ(uint16_t(h1.seq + 1), h2.seq);
  EXPECT_EQ(h1.ts + 960, h2.ts);

  // The payload is a sealed frame of the own index that the key opens.
  KeyRing rx;
  ASSERT_FALSE(rx.InstallRecv(3, key->generation, key->key.span()));
  Opened o = rx.Open(std::span<const uint8_t>(*second).subspan(h2.size));
  EXPECT_FALSE(o.err) << o.err.text();
  EXPECT_EQ(o.index, 3);
}

TEST_F(MediaPeer, CaptureKeepsTheNewest200MsAndSendsWholeFramesOnly) {
  start();
  ASSERT_TRUE(media->Rotate(1));
  // The first keep-alive opens a quiet second: no other keep-alive comes before the next tick but one.
  auto wait = [&](std::chrono::milliseconds d) {
    return got.pop(&base::Context::background().withTimeout(d).doneSignal());
  };
  ASSERT_TRUE(wait(3s));
  std::vector<int16_t> burst(10000, 1000);
  media->Push(burst);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(wait(2s)) << "frame " << i;
  std::vector<int16_t> almost(959, 1000);
  media->Push(almost);
  EXPECT_FALSE(wait(150ms)) << "10000 samples make 10 frames; 959 make none";
  media->Push(std::vector<int16_t>{1000});
  EXPECT_TRUE(wait(2s)) << "the 960th sample completes a frame";
}

TEST_F(MediaPeer, NegotiatedOnceAndClosedOnce) {
  start();
  auto again = media->Answer(base::Context::background(), "v=0\r\n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "call: media already negotiated");
  media->Close();
  media->Close();
  std::vector<int16_t> out(1000, 7);
  EXPECT_EQ(media->Pull(out), 1000u) << "harmless after Close";
  media->Push(out);
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A peer that sends from 500 SSRCs gets a receive stream for each of the first kMaxRemoteStreams only.
TEST_F(MediaPeer, RemoteStreamsBeyondTheCapAreRefused) {
  base::DoneSignal refused;
  std::mutex logMu;
  std::vector<std::string> lines;
  base::Logger log(
      [&](std::string_view line) {
        std::lock_guard lk(logMu);
        lines.emplace_back(line);
        if (line.find("call: too many remote streams") != std::string_view::npos) refused.close();
      },
      base::Level::Info);
  start({}, log);
  const size_t before = threadCount();
  const uint32_t kStreams = 500;
  uint8_t packet[16] = {0x80, rtc::kOpusPayloadType, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef};
  // Rounds of every SSRC, paced, until one is refused.
  for (int round = 0; round < 10 && !refused.closed(); ++round) {
    packet[3] = uint8_t(round + 1);  // SRTP protects one sequence number of an SSRC once
    for (uint32_t i = 0; i < kStreams; ++i) {
      uint32_t ssrc = 0x10000 + i;
      for (int b = 0; b < 4; ++b) packet[8 + b] = uint8_t(ssrc >> (24 - 8 * b));
      ASSERT_FALSE(unit->SendRtp(packet));
      if (i % 25 == 24) std::this_thread::sleep_for(2ms);
    }
  }
  ASSERT_TRUE(refused.waitFor(20s)) << "no stream was refused; threads: " << threadCount() - before;
  const size_t added = threadCount() - before;
  EXPECT_GE(added, kMaxRemoteStreams) << "every stream up to the cap is taken";
  EXPECT_LE(added, kMaxRemoteStreams + 4) << "one receive thread per stream up to the cap, no more";
  std::lock_guard lk(logMu);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("too many remote streams") != std::string::npos; }),
            1)
      << "one warning per session";
}

// Close on the owner's thread while the negotiation thread answers, at every point of the answer and with busy
// threads beside: the answer ends, answered (Close came after it) or with "call: media closed", and never waits
// for a loop that teardown has stopped.
TEST(Media, CloseRacingAnswerAlwaysEnds) {
  rtc::Settings s;
  s.tcp = false;
  s.ipv6 = false;
  s.loopbackOnly = true;
  auto unit = rtc::PeerConnection::Create(s, {}).value();
  const std::string offer = unit->Offer(base::Context::background().withTimeout(10s)).value();
  const MediaTestOptions t{true, true, false};

  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i)
    busy.emplace_back([&] {
      volatile uint64_t spin = 0;
      while (!stop.load(std::memory_order_relaxed)) spin = spin + 1;
    });

  // How long an undisturbed answer takes here, so that the closes spread over all of it.
  auto whole = std::chrono::microseconds(0);
  {
    auto m = NewMedia({}, t).value();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(m->Answer(base::Context::background().withTimeout(10s), offer));
    whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    m->Close();
  }

  std::mt19937 rng(15);
  std::uniform_int_distribution<int64_t> at(0, whole.count() * 5 / 4);
  const int kRounds = 60;
  int closedAnswers = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto m = NewMedia({}, t).value();
    std::optional<base::Result<std::string>> answer;
    base::DoneSignal go, answered, closed;
    std::thread negotiation([&] {
      go.wait();
      answer.emplace(m->Answer(base::Context::background().withTimeout(10s), offer));
      answered.close();
    });
    std::thread owner([&] {
      go.wait();
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(at(rng));
      while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
      m->Close();
      closed.close();
    });
    go.close();
    // A hang must fail the test, not block it: threads that never return cannot be joined.
    if (!answered.waitFor(30s) || !closed.waitFor(30s)) {
      std::fprintf(stderr, "round %d: %s still waiting 30 s after Close\n", round,
                   answered.closed() ? "Close" : "Answer");
      std::abort();
    }
    negotiation.join();
    owner.join();
    if (!*answer) {
      ++closedAnswers;
      EXPECT_TRUE(base::is(answer->error(), ErrMediaClosed)) << "round " << round << ": " << answer->error().text();
      EXPECT_EQ(answer->error().text(), "call: media closed");
    }
  }
  stop.store(true);
  for (auto& b : busy) b.join();
  EXPECT_GT(closedAnswers, 0) << "no close came during an answer";
  unit->Close();
}

// The owner's last reference goes from within the failure callback, on the connection's own thread: the
// session closes itself there, neither joining that thread nor touching what it freed.
TEST(Media, LastReferenceDroppedInTheFailureCallback) {
  // Closed as the session's configuration, the last of its members, is destroyed.
  struct GoneNotice {
    explicit GoneNotice(std::shared_ptr<base::DoneSignal> g) : gone(std::move(g)) {}
    ~GoneNotice() { gone->close(); }
    std::shared_ptr<base::DoneSignal> gone;
  };
  // Shared: close() still runs for a moment after a waiter sees it closed.
  auto gone = std::make_shared<base::DoneSignal>();
  std::shared_ptr<Media> media;
  MediaConfig cfg;
  cfg.OnFailed = [&media, notice = std::make_shared<GoneNotice>(gone)] { media.reset(); };
  media = NewMedia(std::move(cfg), MediaTestOptions{true, true, false}).value();

  rtc::Settings s;
  s.tcp = false;
  s.ipv6 = false;
  s.loopbackOnly = true;
  auto unit = rtc::PeerConnection::Create(s, {}).value();
  auto ctx = base::Context::background().withTimeout(10s);
  auto offer = unit->Offer(ctx);
  ASSERT_TRUE(offer) << offer.error().text();
  // A fingerprint the unit's certificate does not match fails the session's handshake.
  std::string forged = *offer;
  auto at = forged.find("a=fingerprint:sha-256 ") + 22;
  forged[at] = forged[at] == 'A' ? 'B' : 'A';
  // `media` is read here for the last time: it is the connection thread's from now on.
  auto answer = media->Answer(ctx, forged);
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_FALSE(unit->SetAnswer(*answer));
  base::waitAny({gone.get(), &ctx.doneSignal()});
  EXPECT_TRUE(gone->closed()) << "the session was freed";
  unit->Close();
}

TEST(Media, AnswerAfterCloseFails) {
  auto m = NewMedia({}, MediaTestOptions{true, true, false}).value();
  m->Close();
  auto r = m->Answer(base::Context::background(), "v=0\r\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrMediaClosed)) << r.error().text();
}

}  // namespace
}  // namespace quorl::call
