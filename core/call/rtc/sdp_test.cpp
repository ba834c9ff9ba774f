/*
 * Runs one sample offer through the parser and the answer writer, then feeds both sides input they
 * must refuse. The answer is checked as text and also parsed again, so the writer's output has to
 * be readable by ParseSdp.
 */
#include "core/call/rtc/sdp.h"

#include <gtest/gtest.h>

namespace quorl::rtc {
namespace {

// The fingerprint stands at session level in lower case, the ICE values sit in the audio section,
// and the codec name is upper-case, so the fallback and both case conversions are exercised.
const char* kOffer =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=ice-lite\r\n"
    "a=group:BUNDLE a v\r\n"
    "a=fingerprint:sha-256 ab:cd\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
    "a=ice-ufrag:uf\r\n"
    "a=ice-pwd:pw\r\n"
    "a=setup:actpass\r\n"
    "a=mid:a\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:111 OPUS/48000/2\r\n"
    "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\r\n"
    "a=candidate:2 1 TCP 1 127.0.0.1 5001 typ host tcptype passive\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=mid:v\r\n"
    "a=rtpmap:96 VP8/90000\r\n";

TEST(Sdp, ParsesTransportAndSections) {
  auto d = ParseSdp(kOffer);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->iceLite);
  EXPECT_EQ(d->transportUfrag(), "uf");
  EXPECT_EQ(d->transportPwd(), "pw");
  EXPECT_EQ(d->transportFingerprint(), "AB:CD");  // session-level, upper-cased
  EXPECT_EQ(d->transportSetup(), "actpass");
  ASSERT_EQ(d->media.size(), 2u);
  EXPECT_TRUE(d->media[0].opus);
  EXPECT_FALSE(d->media[1].opus);
  // Both candidates come from the audio section; the video section is accepted here too but lists
  // none.
  EXPECT_EQ(d->allCandidates().size(), 2u);
}

TEST(Sdp, AnswerMirrorsMidsAndRejectsOthers) {
  auto d = ParseSdp(kOffer);
  ASSERT_TRUE(d);
  // The fields are filled by position: SSRC 42, then session id 7. Reordering LocalParams would
  // change their meaning.
  LocalParams p{"lu", "lp", "00:11", "active", 42, 7, {"a=candidate:9 1 udp 1 127.0.0.1 6000 typ host"}};
  auto a = WriteAnswer(*d, p);
  ASSERT_TRUE(a) << a.error().text();
  // The offer bundled "a v", but the rejected video section must drop out of the group.
  EXPECT_NE(a->find("a=group:BUNDLE a\r\n"), std::string::npos);
  EXPECT_NE(a->find("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
  EXPECT_NE(a->find("m=video 0 UDP/TLS/RTP/SAVPF 96\r\n"), std::string::npos);
  EXPECT_NE(a->find("a=mid:v\r\n"), std::string::npos);
  EXPECT_NE(a->find("a=setup:active\r\n"), std::string::npos);
  EXPECT_NE(a->find("a=fmtp:111 minptime=10;useinbandfec=1\r\n"), std::string::npos);
  EXPECT_NE(a->find("a=candidate:9 1 udp 1 127.0.0.1 6000 typ host\r\n"), std::string::npos);
  auto back = ParseSdp(*a);
  ASSERT_TRUE(back);
  // Port 0 shows the video section kept its place in second position while being rejected.
  EXPECT_EQ(back->media[1].port, 0);
  EXPECT_EQ(back->transportUfrag(), "lu");
}

// Each text breaks one rule: 70000 is above 65535, and "this is not sdp" has no '=' as its second
// character.
TEST(Sdp, RefusesWhatItCannotUse) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no version", "o=- 1 2 IN IP4 127.0.0.1\r\n"},
      {"garbage line", "v=0\r\nthis is not sdp\r\n"},
      {"bad port", "v=0\r\nm=audio 70000 UDP/TLS/RTP/SAVPF 111\r\n"},
      {"short media line", "v=0\r\nm=audio 9\r\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseSdp(c.text)) << c.name;

  // This offer is valid SDP, so parsing succeeds; the refusal comes from WriteAnswer, which finds
  // no Opus mapping.
  auto noOpus = ParseSdp("v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\n");
  ASSERT_TRUE(noOpus);
  EXPECT_FALSE(WriteAnswer(*noOpus, LocalParams{}));
}

}  // namespace
}  // namespace quorl::rtc
