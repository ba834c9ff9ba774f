/*
 * Builds RTP packets byte by byte, runs them through ParseRtp and checks the outcome. The helper
 * puts a fixed 12-byte header in front of the given bytes, so a case only states the flag bits and
 * what follows the header. One test reads the fixed fields, one table checks where header and
 * payload end, and the last table holds packets that claim more than they carry and must give
 * ErrInvalidArgument.
 */
#include "core/call/rtc/rtp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl::rtc {
namespace {

using Packet = std::vector<uint8_t>;

// A version-2 packet: first byte flags (padding 0x20, extension 0x10, CSRC count), PT 111 with the marker,
// seq 0x0102, ts 0x03040506, SSRC 0x0708090a, then `rest` (CSRCs, extension, payload, padding).
Packet packet(uint8_t flags, const Packet& rest) {
  // The second byte 0xef is the marker bit 0x80 plus payload type 0x6f, which is 111.
  Packet p = {uint8_t(0x80 | flags), 0xef, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

TEST(Rtp, ReadsFixedFields) {
  auto h = ParseRtp(packet(0, {0xaa}));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_TRUE(h->marker);
  EXPECT_EQ(h->payloadType, 111);
  EXPECT_EQ(h->seq, 0x0102);
  EXPECT_EQ(h->ts, 0x03040506u);
  EXPECT_EQ(h->ssrc, 0x0708090au);
}

TEST(Rtp, HeaderAndPayloadAreExact) {
  struct Case {
    std::string name;
    Packet packet;
    size_t size, payloadSize;
  };
  // The sizes follow from the claims: two CSRCs give 12 + 8 = 20, and one CSRC with a one-word
  // extension gives 12 + 4 + 4 + 4 = 24. Padding shortens the payload only, never the header size.
  const Case cases[] = {
      {"fixed header only", packet(0, {}), 12, 0},
      {"payload", packet(0, {1, 2, 3}), 12, 3},
      {"two CSRCs", packet(0x02, {0, 0, 0, 1, 0, 0, 0, 2, 9}), 20, 1},
      {"empty extension", packet(0x10, {0xbe, 0xde, 0, 0, 9, 9}), 16, 2},
      {"extension of one word", packet(0x10, {0xbe, 0xde, 0, 1, 1, 2, 3, 4, 9}), 20, 1},
      {"CSRC and extension", packet(0x11, {0, 0, 0, 1, 0xbe, 0xde, 0, 1, 1, 2, 3, 4}), 24, 0},
      {"one byte of padding", packet(0x20, {7, 7, 1}), 12, 2},
      {"padding up to the header", packet(0x20, {0, 0, 3}), 12, 0},
      {"padding after an extension", packet(0x30, {0xbe, 0xde, 0, 0, 5, 0, 2}), 16, 1},
  };
  for (const auto& c : cases) {
    auto h = ParseRtp(c.packet);
    ASSERT_TRUE(h) << c.name << ": " << h.error().text();
    EXPECT_EQ(h->size, c.size) << c.name;
    EXPECT_EQ(h->payloadSize, c.payloadSize) << c.name;
  }
}

TEST(Rtp, RefusesWhatThePacketDoesNotHold) {
  struct Case {
    std::string name;
    Packet packet;
  };
  // The helper sets version 2 itself, so the first byte is overwritten afterwards; 0x40 >> 6 is 1.
  Packet version1 = packet(0, {1});
  version1[0] = 0x40;
  // Leaves 11 bytes, one short of the fixed header.
  Packet cut = packet(0, {});
  cut.pop_back();
  // With the padding bit and no payload, the byte read as padding count is the last SSRC byte,
  // 0x0a, and 10 exceeds the 0 bytes left.
  const Case cases[] = {
      {"empty", {}},
      {"shorter than the fixed header", cut},
      {"version 1", version1},
      {"CSRC list past the end", packet(0x02, {0, 0, 0, 1})},
      {"extension header cut", packet(0x10, {0xbe, 0xde, 0})},
      {"extension longer than the packet", packet(0x10, {0xbe, 0xde, 0, 2, 1, 2, 3, 4})},
      {"extension length at its maximum", packet(0x10, {0xbe, 0xde, 0xff, 0xff})},
      {"padding count zero", packet(0x20, {1, 2, 0})},
      {"padding into the header", packet(0x20, {1, 4})},
      {"padding bit without a payload", packet(0x20, {})},
      {"padding into the extension", packet(0x30, {0xbe, 0xde, 0, 0, 1, 3})},
      // 14 bytes claiming 13 CSRCs and 255 bytes of padding: once read as a 64-byte header.
      {"padding and CSRCs past a short packet", packet(0x2d, {0, 0xff})},
  };
  for (const auto& c : cases) {
    auto h = ParseRtp(c.packet);
    // The streamed h->size is evaluated only when the expectation fails, which is when a header is
    // present.
    EXPECT_FALSE(h) << c.name << ": header size " << h->size;
    if (!h) {
      EXPECT_TRUE(h.error().is(base::ErrInvalidArgument)) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorl::rtc
