#include "core/call/sframe/sframe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl::sframe {
namespace {

Bytes hex(std::string_view s) {
  auto b = base::hexDecode(s);
  EXPECT_TRUE(b.ok()) << s;
  return b.ok() ? *b : Bytes{};
}

std::string hexOf(ByteView b) { return base::hexEncode(b); }

TEST(HeaderTest, EncodesAndParsesTheKnownForms) {
  struct Case {
    uint64_t kid;
    uint64_t ctr;
    std::string header;
  };
  const std::vector<Case> cases = {
      // The layouts the call layer relies on.
      {7, 7, "77"},
      {8, 0, "8008"},
      {0, 300, "09012c"},
      {uint64_t{1} << 32, 5, "c50100000000"},  // media index 1, generation 0, ratchet 0
      {0, 0, "00"},
      // A sample of RFC 9605, Appendix C.1 (header encoding/decoding), copied by hand.
      {0x00000000000000ff, 0x0000ffffffffffff, "8dffffffffffffff"},
      {0x00000000000000ff, 0xffffffffffffffff, "8fffffffffffffffffff"},
      {0x0000000000000100, 0x0000000000000001, "910100"},
      {0x0000000000000100, 0x00000000000000ff, "980100ff"},
      {0x000000000000ffff, 0x0000000000000100, "99ffff0100"},
      {0x0000000000010000, 0x0000000000010000, "aa010000010000"},
      {0x0000000001000000, 0x0000000000000000, "b001000000"},
      {0x000000ffffffffff, 0x0000000000000001, "c1ffffffffff"},
      {0x0000010000000000, 0x0000000100000000, "dc0100000000000100000000"},
      {0x0001000000000000, 0x00000000000000ff, "e801000000000000ff"},
      {0xffffffffffffffff, 0x0100000000000000, "ffffffffffffffffff0100000000000000"},
      {0xffffffffffffffff, 0xffffffffffffffff, "ffffffffffffffffffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(hexOf(EncodeHeader(c.kid, c.ctr)), c.header);
    Bytes frame = hex(c.header);
    frame.push_back(0xAB);  // the body that follows is not part of the header
    auto h = Parse(frame);
    ASSERT_TRUE(h.ok()) << h.error().text();
    EXPECT_EQ(h->kid, c.kid);
    EXPECT_EQ(h->ctr, c.ctr);
    EXPECT_EQ(h->size, c.header.size() / 2);
  }
}

TEST(HeaderTest, RefusesHeadersLongerThanTheFrame) {
  const std::vector<std::string> cases = {
      "",                                  // no configuration byte
      "c0010203",                          // X set, K = 4: five KID bytes announced, three present
      "0901",                              // Y set, C = 1: two CTR bytes announced, one present
      "8f",                                // one KID byte and eight CTR bytes announced, none present
      "ff010203040506070801020304050607",  // eight and eight announced, fifteen present
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto r = Parse(hex(c));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrSFrameMalformedHeader));
    EXPECT_EQ(r.error().text(), "sframe: malformed header");
    // Decrypt reads the same header first.
    auto ctx = NewContext(Bytes(32, 1));
    ASSERT_TRUE(ctx.ok());
    auto d = ctx->Decrypt(hex(c), {});
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().is(ErrSFrameMalformedHeader));
  }
}

// RFC 9605, Appendix C.3 (SFrame encryption/decryption), the vectors of cipher suites 4 and 5, copied by hand.
// Every value below is a published byte string; the test derives each of them itself.
struct Vector {
  uint16_t suite;
  std::string sframeKey;
  std::string sframeSalt;
  std::string nonce;
  std::string ct;
};
const uint64_t kVectorKID = 0x123;
const uint64_t kVectorCTR = 0x4567;
const char* const kVectorBaseKey = "000102030405060708090a0b0c0d0e0f";
const char* const kVectorMetadata = "4945544620534672616d65205747";
const char* const kVectorPlaintext = "64726166742d696574662d736672616d652d656e63";

const std::vector<Vector>& rfcVectors() {
  static const std::vector<Vector> v = {
      {kSuiteAES128GCMSHA256, "d34f547f4ca4f9a7447006fe7fcbf768", "75234edefe07819026751816",
       "75234edefe07819026755d71",
       "9901234567b7412c2513a1b66dbb48841bbaf17f598751176ad847681a69c6d0b091c07018ce4adb34eb"},
      {kSuiteAES256GCMSHA512, "d3e27b0d4a5ae9e55df01a70e6d4d28d969b246e2936f4b7a5d9b494da6b9633",
       "84991c167b8cd23c93708ec7", "84991c167b8cd23c9370cba0",
       "990123456794f509d36e9beacb0e261d99c7d1e972f1fed787d4049f17ca21353c1cc24d56ceabced279"},
  };
  return v;
}

TEST(RFCVectorsTest, Reproduce) {
  for (const auto& v : rfcVectors()) {
    SCOPED_TRACE(v.suite);
    const Bytes base = hex(kVectorBaseKey);
    auto ks = deriveKeySalt(v.suite, base, kVectorKID);
    ASSERT_TRUE(ks.ok()) << ks.error().text();
    EXPECT_EQ(hexOf(ks->key.span()), v.sframeKey);
    EXPECT_EQ(hexOf(ks->salt.span()), v.sframeSalt);
    auto nonce = frameNonce(ks->salt.span(), kVectorCTR);
    EXPECT_EQ(hexOf(nonce), v.nonce);

    auto ctx = newContextSuite(v.suite, base);
    ASSERT_TRUE(ctx.ok()) << ctx.error().text();
    EXPECT_EQ(ctx->suite(), v.suite);
    auto ct = ctx->Encrypt(kVectorKID, kVectorCTR, hex(kVectorMetadata), hex(kVectorPlaintext));
    ASSERT_TRUE(ct.ok()) << ct.error().text();
    EXPECT_EQ(hexOf(*ct), v.ct);
    EXPECT_EQ(hexOf(EncodeHeader(kVectorKID, kVectorCTR)), v.ct.substr(0, 10));

    // A fresh context decrypts the published ciphertext (no cached derivation helps it).
    auto rx = newContextSuite(v.suite, base);
    ASSERT_TRUE(rx.ok());
    auto pt = rx->Decrypt(hex(v.ct), hex(kVectorMetadata));
    ASSERT_TRUE(pt.ok()) << pt.error().text();
    EXPECT_EQ(hexOf(pt->span()), kVectorPlaintext);
    // The metadata is authenticated too.
    auto noMeta = rx->Decrypt(hex(v.ct), {});
    ASSERT_FALSE(noMeta.ok());
    EXPECT_TRUE(noMeta.error().is(ErrSFrameDecryption));
  }
}

TEST(ContextTest, RoundTripsAcrossKIDsOnOneContext) {
  Bytes key(32, 0x42);
  auto ctx = NewContext(key);
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->suite(), kSuiteAES256GCMSHA512);
  const Bytes opus = {1, 2, 3, 4, 5};
  for (uint64_t kid : {uint64_t{1} << 32, uint64_t{7}, uint64_t{1} << 32, uint64_t{0xFFFFFFFFFF}}) {
    for (uint64_t ctr : {uint64_t{0}, uint64_t{1}, uint64_t{0xFFFFFFFF}}) {
      auto frame = ctx->Encrypt(kid, ctr, {}, opus);
      ASSERT_TRUE(frame.ok());
      auto h = Parse(*frame);
      ASSERT_TRUE(h.ok());
      EXPECT_EQ(h->kid, kid);
      EXPECT_EQ(h->ctr, ctr);
      EXPECT_EQ(frame->size(), h->size + opus.size() + kTagSize);
      auto pt = ctx->Decrypt(*frame, {});
      ASSERT_TRUE(pt.ok()) << pt.error().text();
      EXPECT_EQ(Bytes(pt->span().begin(), pt->span().end()), opus);
    }
  }
  // An empty plaintext is a valid frame: header and tag alone.
  auto empty = ctx->Encrypt(3, 3, {}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 1 + kTagSize);
  auto pt = ctx->Decrypt(*empty, {});
  ASSERT_TRUE(pt.ok());
  EXPECT_TRUE(pt->empty());
}

TEST(ContextTest, EveryChangedHeaderBitFails) {
  auto ctx = NewContext(Bytes(32, 9));
  ASSERT_TRUE(ctx.ok());
  auto frame = ctx->Encrypt((uint64_t{1} << 32) | 0x00020003, 300, {}, Bytes(40, 0x11));
  ASSERT_TRUE(frame.ok());
  auto h = Parse(*frame);
  ASSERT_TRUE(h.ok());
  for (size_t byte = 0; byte < h->size; byte++) {
    for (int bit = 0; bit < 8; bit++) {
      Bytes bad = *frame;
      bad[byte] ^= static_cast<uint8_t>(1 << bit);
      auto r = ctx->Decrypt(bad, {});
      ASSERT_FALSE(r.ok()) << "byte " << byte << " bit " << bit;
      EXPECT_TRUE(r.error().is(ErrSFrameDecryption) || r.error().is(ErrSFrameMalformedHeader)) << r.error().text();
    }
  }
  // The same frame under another key does not open either, and says no more than that.
  auto other = NewContext(Bytes(32, 10));
  ASSERT_TRUE(other.ok());
  auto r = other->Decrypt(*frame, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "sframe: decryption failed");
}

TEST(ContextTest, ShortBodyFailsBeforeAnyKeyIsUsed) {
  auto ctx = NewContext(Bytes(32, 1));
  ASSERT_TRUE(ctx.ok());
  Bytes frame = EncodeHeader(1, 1);
  frame.resize(frame.size() + kTagSize - 1, 0);
  auto r = ctx->Decrypt(frame, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrSFrameDecryption));
  // Even a closed context answers a too-short body this way: the length is checked before the key.
  ctx->Close();
  r = ctx->Decrypt(frame, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrSFrameDecryption));
}

TEST(ContextTest, ClosedContextRefusesEverything) {
  auto ctx = NewContext(Bytes(32, 1));
  ASSERT_TRUE(ctx.ok());
  auto frame = ctx->Encrypt(1, 1, {}, Bytes(10, 1));
  ASSERT_TRUE(frame.ok());
  ctx->Close();
  ctx->Close();  // a second close does nothing
  auto e = ctx->Encrypt(1, 2, {}, Bytes(10, 1));
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().is(ErrSFrameContextClosed));
  EXPECT_EQ(e.error().text(), "sframe: context closed");
  auto d = ctx->Decrypt(*frame, {});
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().is(ErrSFrameContextClosed));
}

TEST(ContextTest, RefusesEmptyKeysAndUnknownSuites) {
  struct Case {
    uint16_t suite;
    size_t keyLen;
    const base::Sentinel* sentinel;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kSuiteAES256GCMSHA512, 0, &ErrSFrameEmptyBaseKey, "sframe: empty base key"},
      {kSuiteAES128GCMSHA256, 0, &ErrSFrameEmptyBaseKey, "sframe: empty base key"},
      {0x0003, 32, &ErrSFrameUnsupportedSuite, "sframe: unsupported cipher suite 0x0003"},
      {0x0001, 32, &ErrSFrameUnsupportedSuite, "sframe: unsupported cipher suite 0x0001"},
      {0xabcd, 32, &ErrSFrameUnsupportedSuite, "sframe: unsupported cipher suite 0xabcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = newContextSuite(c.suite, Bytes(c.keyLen, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(*c.sentinel));
    EXPECT_EQ(r.error().text(), c.text);
  }
  auto r = NewContext({});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrSFrameEmptyBaseKey));
}

}  // namespace
}  // namespace quorl::sframe
