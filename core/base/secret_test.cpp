#include "core/base/secret.h"

#include <gtest/gtest.h>

#include "core/base/secret_testing.h"
#include "core/base/testing/memory_scan.h"

namespace quorl::base {
namespace {

TEST(SecretBytes, HoldsCopiesAndMoves) {
  auto s = SecretBytes::fromString("key material");
  EXPECT_EQ(s.view(), "key material");
  SecretBytes c = s.clone();
  SecretBytes m = std::move(s);
  EXPECT_TRUE(s.empty());  // NOLINT: moved-from is empty by contract
  EXPECT_EQ(m.view(), "key material");
  EXPECT_EQ(c.view(), m.view());
  m.append(bytesOf("!"));
  EXPECT_EQ(m.view(), "key material!");
  m.clear();
  EXPECT_TRUE(m.empty());
}

size_t releasedNonZero = 0;
size_t releasedBuffers = 0;

void checkZeroThenFree(uint8_t* p, size_t n) {
  ++releasedBuffers;
  for (size_t i = 0; i < n; ++i) releasedNonZero += p[i] != 0;
  delete[] p;
}

TEST(SecretBytes, EveryBufferIsZeroedBeforeItIsFreed) {
  auto old = setSecretReleaseHookForTest(checkZeroThenFree);
  releasedNonZero = releasedBuffers = 0;
  {
    auto a = SecretBytes::fromString("0123456789abcdef");
    a.append(bytesOf("more"));                   // the old buffer goes
    SecretBytes b = std::move(a);                // no buffer goes
    b = SecretBytes::fromString("replacement");  // b's old buffer goes
    auto c = b.clone();
  }  // b and c go
  setSecretReleaseHookForTest(old);
  EXPECT_EQ(releasedBuffers, 4u);
  EXPECT_EQ(releasedNonZero, 0u);

  char text[] = "password";
  secureZero(text, sizeof text - 1);
  for (size_t i = 0; i + 1 < sizeof text; ++i) EXPECT_EQ(text[i], 0);
}

// A vector grown chunk by chunk holds everything appended, and the buffers it outgrew keep no copy: the scan
// finds the first chunk's bytes once, in the vector itself.
TEST(AppendWiped, GrowsWithoutLeavingCopiesBehind) {
  constexpr uint64_t kSeed = 7;
  constexpr size_t kChunk = 1000, kChunks = 6;
  std::vector<uint8_t> v;
  v.reserve(kChunk);
  std::vector<uint8_t> piece(kChunk);
  for (size_t i = 0; i < kChunks; ++i) {
    testing::Needle::bytes(kSeed, i * kChunk, kChunk).fill(piece.data());
    appendWiped<uint8_t>(v, piece);
    secureZero(piece.data(), piece.size());
  }
  ASSERT_EQ(v.size(), kChunk * kChunks);
  EXPECT_TRUE(testing::Needle::bytes(kSeed, 0, v.size()).equals(v.data(), v.size()));
  EXPECT_EQ(testing::occurrencesInMemory(testing::Needle::bytes(kSeed, 100, 64)), 1u);
  secureZero(v.data(), v.size());

  std::vector<int16_t> none;
  const int16_t two[] = {1, -2};
  appendWiped<int16_t>(none, two);
  EXPECT_EQ(none, (std::vector<int16_t>{1, -2}));
}

TEST(SecretBytes, TruncateKeepsTheFrontAndZeroesTheRest) {
  auto s = SecretBytes::fromString("0123456789");
  const uint8_t* buffer = s.data();
  s.truncate(4);
  EXPECT_EQ(s.view(), "0123");
  EXPECT_EQ(s.data(), buffer);  // nothing moved
  for (size_t i = 4; i < 10; ++i) EXPECT_EQ(buffer[i], 0) << i;
  s.truncate(9);  // never grows
  EXPECT_EQ(s.size(), 4u);
}

TEST(SecretBytes, ConstantTimeEquality) {
  EXPECT_TRUE(equalConstantTime(bytesOf("abc"), bytesOf("abc")));
  EXPECT_FALSE(equalConstantTime(bytesOf("abc"), bytesOf("abd")));
  EXPECT_FALSE(equalConstantTime(bytesOf("abc"), bytesOf("ab")));
  EXPECT_TRUE(equalConstantTime({}, {}));
}

}  // namespace
}  // namespace quorl::base
