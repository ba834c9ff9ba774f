#include "core/call/rtc/peer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/call/rtc/sdp.h"

namespace quorl::rtc {
namespace {

using namespace std::chrono_literals;

// One side of a call on loopback: records its states and the payloads of its remote track.
struct Side {
  base::Signal stateChanged;
  std::atomic<int> connected{0}, failed{0};
  base::Queue<std::shared_ptr<Track>> tracks{8};
  std::shared_ptr<PeerConnection> pc;

  explicit Side(Settings s) {
    Callbacks cb;
    cb.onState = [this](State st) {
      (st == State::Connected ? connected : failed)++;
      stateChanged.notify();
    };
    cb.onTrack = [this](std::shared_ptr<Track> t) { tracks.tryPush(std::move(t)); };
    auto r = PeerConnection::Create(s, std::move(cb));
    EXPECT_TRUE(r) << r.error().text();
    if (r) pc = *r;
  }
  bool waitFor(const std::atomic<int>& n, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (n.load() == 0 && std::chrono::steady_clock::now() < end) base::waitAny({&stateChanged}, end);
    return n.load() > 0;
  }
};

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
  Side off(loopback(true, true)), ans(loopback(t.udp, t.tcp));
  ASSERT_TRUE(off.pc && ans.pc);
  auto ctx = base::Context::background().withTimeout(5s);
  auto offer = off.pc->Offer(ctx);
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_NE(offer->find("tcptype passive"), std::string::npos);
  auto answer = ans.pc->Answer(ctx, *offer);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_NE(answer->find("a=setup:active"), std::string::npos);
  EXPECT_FALSE(ans.pc->Answer(ctx, *offer)) << "a second answer";
  ASSERT_FALSE(off.pc->SetAnswer(*answer));
  ASSERT_TRUE(ans.waitFor(ans.connected)) << t.name;
  ASSERT_TRUE(off.waitFor(off.connected)) << t.name;

  const uint8_t payload[] = {1, 2, 3, 4, 5};
  for (uint16_t i = 0; i < 3; ++i) {
    ASSERT_FALSE(ans.pc->WriteRtp(kOpusPayloadType, uint16_t(100 + i), 960u * i, payload));
    ASSERT_FALSE(off.pc->WriteRtp(kOpusPayloadType, uint16_t(7 + i), 960u * i, payload));
  }
  for (Side* s : {&off, &ans}) {
    auto track = s->tracks.pop(&ctx.doneSignal());
    ASSERT_TRUE(track);
    EXPECT_EQ((*track)->ssrc(), (s == &off ? ans : off).pc->ssrc());
    auto pkt = (*track)->Read(&ctx.doneSignal());
    ASSERT_TRUE(pkt);
    auto h = ParseRtp(*pkt);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->payloadType, kOpusPayloadType);
    EXPECT_EQ(std::vector<uint8_t>(pkt->begin() + long(h->size), pkt->end()),
              std::vector<uint8_t>(std::begin(payload), std::end(payload)));
  }
  auto track = off.tracks.tryPop();
  EXPECT_FALSE(track) << "one track per remote SSRC";
  EXPECT_EQ(off.failed.load() + ans.failed.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, PeerTransport,
                         ::testing::Values(Transport{"udp", true, false}, Transport{"tcp", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Peer, WrongFingerprintFailsOnce) {
  Side off(loopback(true, false)), ans(loopback(true, false));
  ASSERT_TRUE(off.pc && ans.pc);
  auto ctx = base::Context::background().withTimeout(5s);
  auto offer = off.pc->Offer(ctx);
  ASSERT_TRUE(offer);
  std::string forged = *offer;
  auto at = forged.find("a=fingerprint:sha-256 ") + 22;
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
  auto ctx = base::Context::background().withTimeout(5s);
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
  while ((*track)->Read(&ctx.doneSignal())) {
  }
  EXPECT_FALSE(ctx.done()) << "the track ended with the connection";
  EXPECT_TRUE(base::is(off.pc->WriteRtp(kOpusPayloadType, 2, 0, payload), ErrClosed));
}

TEST(Peer, AnswerGivesUpAtTheDeadline) {
  Side ans(loopback(true, false));
  ASSERT_TRUE(ans.pc);
  auto ctx = base::Context::background().withTimeout(1s);
  ctx.cancel();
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
