/*
 * Runs real peer connections in pairs within one process, over loopback, and checks what each end
 * sees. Callbacks on a connection's loop thread only count events, queue tracks or drop a
 * reference; the test thread waits on those counters and queues. A connection comes up in a fixed
 * order: Offer on one side, Answer on the other, SetAnswer back on the first, then a wait for
 * Connected on both before a packet is sent. A context with a timeout bounds the blocking pops and
 * reads, so a broken connection shows as a failed check instead of a hang.
 */
#include "core/call/rtc/peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "core/base/testing/test_limit.h"
#include "core/call/rtc/sdp.h"

namespace quorl::rtc {
namespace {

using namespace std::chrono_literals;

// One side of a call on loopback: records its states and the payloads of its remote track.
struct Side {
  // Notified for state changes and for refused SSRCs alike, so waitFor can watch any of the three
  // counters.
  base::Signal stateChanged;
  std::atomic<int> connected{0}, failed{0}, refused{0};
  base::Queue<std::shared_ptr<Track>> tracks{8};
  std::shared_ptr<PeerConnection> pc;

  // The callbacks capture `this`, so a Side has to stay in place while its connection can still
  // call back. `pc` is the last member and so the first destroyed: its reference goes before the
  // queue, counters and signal that the callbacks use.
  explicit Side(Settings s) {
    Callbacks cb;
    cb.onState = [this](State st) {
      (st == State::Connected ? connected : failed)++;
      stateChanged.notify();
    };
    // This runs on the loop thread, which must never block, hence tryPush.
    cb.onTrack = [this](std::shared_ptr<Track> t) { tracks.tryPush(std::move(t)); };
    cb.onTrackRefused = [this](uint32_t) {
      ++refused;
      stateChanged.notify();
    };
    auto r = PeerConnection::Create(s, std::move(cb));
    EXPECT_TRUE(r) << r.error().text();
    if (r) pc = *r;
  }
  // Waits for the first event only: a counter already above zero returns at once. The signal is
  // shared, so a wake-up may concern another counter and the loop checks again. The final load
  // decides, so an event that lands just at the deadline still counts.
  bool waitFor(const std::atomic<int>& n, std::chrono::milliseconds limit = base::testing::patient(5000ms)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (n.load() == 0 && std::chrono::steady_clock::now() < end) base::waitAny({&stateChanged}, end);
    return n.load() > 0;
  }
};

// What is not set here keeps its default: passive TCP on, no track limit and no idle end.
Settings loopback(bool udp, bool tcp) {
  Settings s;
  s.udp = udp;
  s.tcp = tcp;
  s.ipv6 = false;
  s.loopbackOnly = true;
  return s;
}

struct Transport {
  const char* name;
  bool udp, tcp;
};

class PeerTransport : public ::testing::TestWithParam<Transport> {};

TEST_P(PeerTransport, OfferAnswerConnectsAndCarriesRtpBothWays) {
  auto t = GetParam();
  // The offerer has both transports and the answerer just one, so the answerer's settings decide
  // which one carries the call.
  Side off(loopback(true, true)), ans(loopback(t.udp, t.tcp));
  ASSERT_TRUE(off.pc && ans.pc);
  auto ctx = base::Context::background().withTimeout(base::testing::patient(5s));
  auto offer = off.pc->Offer(ctx);
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_NE(offer->find("tcptype passive"), std::string::npos);
  auto answer = ans.pc->Answer(ctx, *offer);
  ASSERT_TRUE(answer) << answer.error().text();
  // The active side is the one that starts the DTLS handshake.
  EXPECT_NE(answer->find("a=setup:active"), std::string::npos);
  EXPECT_FALSE(ans.pc->Answer(ctx, *offer)) << "a second answer";
  // A base::Error is true when it holds an error, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(off.pc->SetAnswer(*answer));
  ASSERT_TRUE(ans.waitFor(ans.connected)) << t.name;
  ASSERT_TRUE(off.waitFor(off.connected)) << t.name;

  const uint8_t payload[] = {1, 2, 3, 4, 5};
  // Three packets each way, for example sequence numbers 100, 101, 102 with timestamps 0, 960,
  // 1920 from the answerer.
  for (uint16_t i = 0; i < 3; ++i) {
    ASSERT_FALSE(ans.pc->WriteRtp(kOpusPayloadType, uint16_t(100 + i), 960u * i, payload));
    ASSERT_FALSE(off.pc->WriteRtp(kOpusPayloadType, uint16_t(7 + i), 960u * i, payload));
  }
  for (Side* s : {&off, &ans}) {
    auto track = s->tracks.pop(&ctx.doneSignal());
    ASSERT_TRUE(track);
    // Each side's track must carry the other side's SSRC, not its own.
    EXPECT_EQ((*track)->ssrc(), (s == &off ? ans : off).pc->ssrc());
    auto pkt = (*track)->Read(&ctx.doneSignal());
    ASSERT_TRUE(pkt);
    auto h = ParseRtp(*pkt);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->payloadType, kOpusPayloadType);
    // `size` is the length of the RTP header, so the comparison starts at the payload.
    EXPECT_EQ(std::vector<uint8_t>(pkt->begin() + long(h->size), pkt->end()),
              std::vector<uint8_t>(std::begin(payload), std::end(payload)));
  }
  // The loop above took the one expected track; the later packets of the same SSRC must not have
  // opened another.
  auto track = off.tracks.tryPop();
  EXPECT_FALSE(track) << "one track per remote SSRC";
  EXPECT_EQ(off.failed.load() + ans.failed.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, PeerTransport,
                         ::testing::Values(Transport{"udp", true, false}, Transport{"tcp", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Connects two sides on loopback; the offerer is `off`.
void connect(Side& off, Side& ans, const base::Context& ctx) {
  // A fatal assertion here leaves only this helper, not the test that called it.
  auto offer = off.pc->Offer(ctx);
  ASSERT_TRUE(offer) << offer.error().text();
  auto answer = ans.pc->Answer(ctx, *offer);
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_FALSE(off.pc->SetAnswer(*answer));
  ASSERT_TRUE(off.waitFor(off.connected));
  ASSERT_TRUE(ans.waitFor(ans.connected));
}

// Sends one packet with the given SSRC and sequence number (SRTP refuses to protect one twice).
void sendFrom(Side& s, uint32_t ssrc, uint16_t seq) {
  // A 12-byte RTP header (version 2, no extension or CSRCs) and one payload byte. The SSRC goes
  // into bytes 8 to 11, high byte first: 11 becomes 0, 0, 0, 11.
  uint8_t pkt[13] = {0x80, kOpusPayloadType, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  for (int b = 0; b < 4; ++b) pkt[8 + b] = uint8_t(ssrc >> (24 - 8 * b));
  auto err = s.pc->SendRtp(pkt);
  ASSERT_FALSE(err) << err.text();
}

TEST(Peer, TracksBeyondTheCapAreRefusedUntilAnIdleOneEnds) {
  Settings capped = loopback(true, false);
  capped.maxTracks = 2;
  // SSRC 13 has to arrive before 11 and 12 have been silent this long, or it would find a free
  // place.
  capped.trackIdle = 300ms;
  Side off(loopback(true, false)), ans(capped);
  ASSERT_TRUE(off.pc && ans.pc);
  auto ctx = base::Context::background().withTimeout(10s);
  connect(off, ans, ctx);
  for (uint32_t ssrc : {11u, 12u}) sendFrom(off, ssrc, 1);
  auto first = ans.tracks.pop(&ctx.doneSignal()), second = ans.tracks.pop(&ctx.doneSignal());
  ASSERT_TRUE(first && second);
  // Compared as a set, so the order in which the tracks arrive does not matter.
  EXPECT_EQ((std::set<uint32_t>{(*first)->ssrc(), (*second)->ssrc()}), (std::set<uint32_t>{11, 12}));

  sendFrom(off, 13, 1);
  ASSERT_TRUE(ans.waitFor(ans.refused)) << "a third SSRC is refused";
  EXPECT_FALSE(ans.tracks.tryPop());

  // Silent tracks end after the idle time and make room: the refused SSRC is taken when it sends again.
  for (auto* t : {&*first, &*second}) {
    while ((*t)->Read(&ctx.doneSignal())) {
    }
  }
  // Read also returns nullopt when the context ends, so this tells an idle end from a timeout.
  ASSERT_FALSE(ctx.done()) << "idle tracks end";
  // Sequence number 2, because this sender has already protected number 1 for SSRC 13.
  sendFrom(off, 13, 2);
  auto third = ans.tracks.pop(&ctx.doneSignal());
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->ssrc(), 13u);
  EXPECT_TRUE((*third)->Read(&ctx.doneSignal()));
}

// A side that must not be reached directly offers active TCP candidates only, and still connects out.
TEST(Peer, WithoutPassiveTcpTheAnswerOnlyConnectsOut) {
  Settings outOnly = loopback(false, true);
  outOnly.tcpPassive = false;
  Side off(loopback(false, true)), ans(outOnly);
  ASSERT_TRUE(off.pc && ans.pc);
  auto ctx = base::Context::background().withTimeout(10s);
  auto offer = off.pc->Offer(ctx);
  ASSERT_TRUE(offer) << offer.error().text();
  auto answer = ans.pc->Answer(ctx, *offer);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_NE(answer->find("tcptype active"), std::string::npos) << *answer;
  EXPECT_EQ(answer->find("tcptype passive"), std::string::npos) << *answer;
  // "so" is the simultaneous-open type, which would also accept a connection from outside.
  EXPECT_EQ(answer->find("tcptype so"), std::string::npos) << *answer;
  ASSERT_FALSE(off.pc->SetAnswer(*answer));
  ASSERT_TRUE(off.waitFor(off.connected));
  ASSERT_TRUE(ans.waitFor(ans.connected));
}

TEST(Peer, WrongFingerprintFailsOnce) {
  Side off(loopback(true, false)), ans(loopback(true, false));
  ASSERT_TRUE(off.pc && ans.pc);
  auto ctx = base::Context::background().withTimeout(base::testing::patient(5s));
  auto offer = off.pc->Offer(ctx);
  ASSERT_TRUE(offer);
  std::string forged = *offer;
  // The searched text is 22 characters long, so `at` is the first hex digit of the fingerprint.
  auto at = forged.find("a=fingerprint:sha-256 ") + 22;
  // The digit always changes: 'A' becomes 'B', anything else becomes 'A'. Only the answerer sees
  // the forged copy, so it is the side whose check must fail.
  forged[at] = forged[at] == 'A' ? 'B' : 'A';
  auto answer = ans.pc->Answer(ctx, forged);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(off.pc->SetAnswer(*answer));
  ASSERT_TRUE(ans.waitFor(ans.failed));
  EXPECT_EQ(ans.connected.load(), 0);
  EXPECT_EQ(ans.failed.load(), 1);
}

TEST(Peer, CloseEndsTracksAndRefusesSends) {
  Side off(loopback(true, false)), ans(loopback(true, false));
  ASSERT_TRUE(off.pc && ans.pc);
  auto ctx = base::Context::background().withTimeout(base::testing::patient(5s));
  auto offer = off.pc->Offer(ctx);
  ASSERT_TRUE(offer);
  auto answer = ans.pc->Answer(ctx, *offer);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(off.pc->SetAnswer(*answer));
  ASSERT_TRUE(off.waitFor(off.connected));
  ASSERT_TRUE(ans.waitFor(ans.connected));
  const uint8_t payload[] = {9};
  ASSERT_FALSE(ans.pc->WriteRtp(kOpusPayloadType, 1, 960, payload));
  auto track = off.tracks.pop(&ctx.doneSignal());
  ASSERT_TRUE(track);
  off.pc->Close();
  off.pc->Close();
  // Packets queued before the Close may still come out first; the loop runs until the track
  // reports its end.
  while ((*track)->Read(&ctx.doneSignal())) {
  }
  EXPECT_FALSE(ctx.done()) << "the track ended with the connection";
  EXPECT_TRUE(base::is(off.pc->WriteRtp(kOpusPayloadType, 2, 0, payload), ErrClosed));
}

// Closes `gone` when destroyed: held only by a connection's callbacks, it shows the connection was freed.
struct GoneNotice {
  explicit GoneNotice(std::shared_ptr<base::DoneSignal> g) : gone(std::move(g)) {}
  std::shared_ptr<base::DoneSignal> gone;
  ~GoneNotice() { gone->close(); }
};

// The owner's last reference goes from within the connection's own callbacks, on its loop thread: the
// connection closes itself there, neither joining its own thread nor touching what it freed.
TEST(Peer, LastReferenceDroppedOnTheLoopThread) {
  enum class From { ConnectedState, NewTrack };
  for (From from : {From::ConnectedState, From::NewTrack}) {
    SCOPED_TRACE(from == From::ConnectedState ? "connected state" : "new track");
    Side off(loopback(true, false));
    ASSERT_TRUE(off.pc);
    // Shared: close() still runs for a moment after a waiter sees it closed.
    auto gone = std::make_shared<base::DoneSignal>();
    std::shared_ptr<PeerConnection> held;
    base::Queue<std::shared_ptr<Track>> tracks{1};
    Callbacks cb;
    // std::function needs a copyable callable, so the notice sits behind a shared_ptr: copies of
    // the callback share it, and `gone` closes only when the last copy is destroyed.
    cb.onState = [&held, from, notice = std::make_shared<GoneNotice>(gone)](State st) {
      if (st == State::Connected && from == From::ConnectedState) held.reset();
    };
    cb.onTrack = [&held, &tracks, from](std::shared_ptr<Track> t) {
      // Queued before the reset, so the test holds the track by the time the connection goes.
      tracks.tryPush(std::move(t));
      if (from == From::NewTrack) held.reset();
    };
    held = PeerConnection::Create(loopback(true, false), std::move(cb)).value();

    auto ctx = base::Context::background().withTimeout(10s);
    auto offer = off.pc->Offer(ctx);
    ASSERT_TRUE(offer) << offer.error().text();
    // `held` is read here for the last time: it is the loop thread's from now on.
    auto answer = held->Answer(ctx, *offer);
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_FALSE(off.pc->SetAnswer(*answer));
    ASSERT_TRUE(off.waitFor(off.connected));
    // Only this case needs a packet, since a track opens on the first one; in the other, reaching
    // Connected already drops the reference.
    if (from == From::NewTrack) {
      const uint8_t payload[] = {1};
      ASSERT_FALSE(off.pc->WriteRtp(kOpusPayloadType, 1, 960, payload));
      auto track = tracks.pop(&ctx.doneSignal());
      ASSERT_TRUE(track);
      while ((*track)->Read(&ctx.doneSignal())) {
      }
      EXPECT_FALSE(ctx.done()) << "the track ended with its connection";
    }
    // Wakes on either signal; the check below tells a freed connection from a timeout.
    base::waitAny({gone.get(), &ctx.doneSignal()});
    EXPECT_TRUE(gone->closed()) << "the connection was freed";
  }
}

TEST(Peer, AnswerGivesUpAtTheDeadline) {
  Side ans(loopback(true, false));
  ASSERT_TRUE(ans.pc);
  auto ctx = base::Context::background().withTimeout(1s);
  // Cancelled before Answer starts, so the call meets a context that is already done.
  ctx.cancel();
  // It carries no candidates, so there is nothing to connect to and only gathering can take time.
  const char* offer =
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\n"
      "a=ice-ufrag:u\r\na=ice-pwd:pppppppppppppppppppppp\r\na=fingerprint:sha-256 AA\r\na=setup:actpass\r\n";
  auto r = ans.pc->Answer(ctx, offer);
  // Gathering on loopback may finish at once; either way nothing hangs.
  if (!r) {
    EXPECT_TRUE(base::is(r.error(), base::ErrCanceled)) << r.error().text();
  }
}

}  // namespace
}  // namespace quorl::rtc
