/*
 * Checks that a scope guard runs its callable once unless dismissed, that the deleter calls the
 * given release function just for non-null handles, and that the big-endian helpers write and read
 * back the same values.
 */
#include "core/base/scope.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "core/base/bigendian.h"

namespace quorl::base {
namespace {

TEST(ScopeExit, RunsAtTheEndOfTheScopeUnlessDismissed) {
  int runs = 0;
  {
    auto guard = ScopeExit([&] { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
  {
    auto guard = ScopeExit([&] { ++runs; });
    guard.dismiss();
  }
  EXPECT_EQ(runs, 1);
}

// Lives at namespace scope because the release function is a template argument and cannot capture
// a local counter.
int freed = 0;
void countingFree(int* p) {
  ++freed;
  delete p;
}

TEST(Deleter, ReleasesTheHandleWithTheLibrarysFunction) {
  freed = 0;
  { std::unique_ptr<int, Deleter<countingFree>> p(new int(7)); }
  EXPECT_EQ(freed, 1);
  { std::unique_ptr<int, Deleter<countingFree>> empty; }
  EXPECT_EQ(freed, 1);  // never called for null
  // The C library's own free() works as the argument too; it runs when c leaves the test.
  std::unique_ptr<char, Deleter<::free>> c(static_cast<char*>(::malloc(4)));
  EXPECT_TRUE(c);
}

TEST(BigEndian, WritesMostSignificantByteFirst) {
  uint8_t b[8] = {};
  putBigEndian32(b, 0x01020304);
  EXPECT_EQ((std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]}), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(getBigEndian32(b), 0x01020304u);
  EXPECT_EQ(bigEndian32(0xdeadbeef), (std::array<uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}));
  putBigEndian16(b, 0xabcd);
  EXPECT_EQ(b[0], 0xab);
  EXPECT_EQ(b[1], 0xcd);
  EXPECT_EQ(getBigEndian16(b), 0xabcd);
  for (size_t n = 1; n <= 8; ++n) {
    // Keeps the top n bytes of the constant: n = 3 shifts right by 40 bits and leaves 0x887766,
    // stored as 88 77 66. The first byte is therefore 0x88 at every width.
    const uint64_t v = 0x8877665544332211ull >> (8 * (8 - n));
    putBigEndian(b, v, n);
    EXPECT_EQ(b[0], 0x88) << n;  // the top byte of the n-byte value comes first
    EXPECT_EQ(getBigEndian(b, n), v) << n;
  }
}

}  // namespace
}  // namespace quorl::base
