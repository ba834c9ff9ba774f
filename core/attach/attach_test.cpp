// Sealing of attachments: the sizes of the sealed blob, the round trip byte for byte, and every way a blob
// or a key can be wrong.

#include "core/attach/attach.h"

#include <gtest/gtest.h>

#include "core/cryptox/labels.h"

namespace quorl::attach {
namespace {

// Byte i is (7i + 1) mod 256: 1, 8, 15 and so on. As 7 is odd, 256 bytes in a row hold each value
// once, so a shift by fewer than 256 places shows.
base::Bytes pattern(size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

TEST(AttachSeal, SizesAndRoundTrip) {
  // The sizes sit on both sides of each block edge. 255 + 256 = 511 rounds down to 256, plus 40 is
  // 296; 256 + 256 = 512 stays, giving 552. A full block thus grows by a whole one, because
  // padding takes at least one byte.
  struct Case {
    size_t data;
    size_t blob;
  } cases[] = {{0, 296}, {1, 296}, {255, 296}, {256, 552}, {257, 552}, {511, 552}, {512, 808}, {100'000, 100'136}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const auto data = pattern(c.data);
    auto sealed = Encrypt(data);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(sealed->key.size(), 32u);
    EXPECT_EQ(sealed->blob.size(), c.blob);
    // Callers can size a blob before sealing, so the formula has to agree with the real blob.
    EXPECT_EQ(SealedSize(c.data), c.blob);
    auto plain = Decrypt(sealed->key.span(), sealed->blob);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(base::Bytes(plain->span().begin(), plain->span().end()), data);
  }
}

TEST(AttachSeal, TheSizeLimit) {
  base::Bytes limit(kMaxSize, 0x5a);
  auto sealed = Encrypt(limit);
  ASSERT_TRUE(sealed);
  // kMaxSize is a multiple of 256, so the padding adds a full block.
  EXPECT_EQ(sealed->blob.size(), kMaxSize + 256 + 40);
  auto plain = Decrypt(sealed->key.span(), sealed->blob);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), kMaxSize);

  limit.push_back(0);
  auto over = Encrypt(limit);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrTooLarge));
  EXPECT_EQ(over.error().text(), "attach: attachment larger than 20 MiB");
}

// Only the zeros after the last 0x80 are padding: data ending in zeros, or in 0x80 and zeros, comes back whole.
TEST(AttachSeal, TrailingZerosAreKept) {
  // 300 zeros run past a block edge, and the last two inputs look like padding themselves. The
  // marker added by sealing comes after them, so a search from the end meets it first.
  for (const base::Bytes& data : {base::Bytes{1, 2, 0, 0, 0}, base::Bytes(300, 0), base::Bytes{0x80, 0, 0},
                                  base::Bytes{0x80}}) {
    auto sealed = Encrypt(data);
    ASSERT_TRUE(sealed);
    auto plain = Decrypt(sealed->key.span(), sealed->blob);
    ASSERT_TRUE(plain);
    EXPECT_EQ(base::Bytes(plain->span().begin(), plain->span().end()), data);
  }
}

TEST(AttachSeal, FreshKeyAndNonceEachTime) {
  // Both calls get the same input, so differences in key and blob can come from the random draws
  // alone.
  const auto data = pattern(1000);
  auto a = Encrypt(data);
  auto b = Encrypt(data);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key.view(), b->key.view());
  EXPECT_NE(a->blob, b->blob);
}

TEST(AttachSeal, WrongKeyOrBlobFails) {
  const auto data = pattern(5000);
  auto sealed = Encrypt(data);
  ASSERT_TRUE(sealed);
  // A second seal supplies a key of the right length that does not belong to the first blob.
  auto other = Encrypt(data);
  ASSERT_TRUE(other);
  const base::Bytes& blob = sealed->blob;

  // Each row spoils one thing and keeps the other from the good seal. The 5000 bytes give a blob
  // of 5160, of which the missing-piece row keeps the first 1024.
  struct Case {
    const char* name;
    base::Bytes key;
    base::Bytes blob;
  } cases[] = {
      {"another key", base::Bytes(other->key.span().begin(), other->key.span().end()), blob},
      {"a 31-byte key", base::Bytes(sealed->key.span().begin(), sealed->key.span().end() - 1), blob},
      {"cut short", base::Bytes(sealed->key.span().begin(), sealed->key.span().end()),
       base::Bytes(blob.begin(), blob.end() - 1)},
      {"one piece missing", base::Bytes(sealed->key.span().begin(), sealed->key.span().end()),
       base::Bytes(blob.begin(), blob.begin() + 1024)},
      {"longer", base::Bytes(sealed->key.span().begin(), sealed->key.span().end()), [&] {
         auto b = blob;
         b.push_back(0);
         return b;
       }()},
      {"a flipped bit", base::Bytes(sealed->key.span().begin(), sealed->key.span().end()), [&] {
         auto b = blob;
         // Byte 100 lies past the 24-byte nonce and before the final 16-byte tag, so the
         // ciphertext is what changes.
         b[100] ^= 1;
         return b;
       }()},
      {"shorter than the overhead", base::Bytes(sealed->key.span().begin(), sealed->key.span().end()),
       base::Bytes(39, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = Decrypt(c.key, c.blob);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().is(cryptox::ErrDecryptionFailed));
  }
}

// A blob sealed correctly over bytes whose padding is wrong: all zeros, or zeros after a byte other than 0x80.
TEST(AttachSeal, BadPaddingFails) {
  const base::Bytes key(32, 9);
  // The empty input has no room even for the marker byte.
  for (const base::Bytes& inner : {base::Bytes(256, 0), base::Bytes{1, 2, 3, 0x7f, 0, 0}, base::Bytes{}}) {
    // Sealing directly with Decrypt's label leaves out the padding step, so authentication passes
    // and the padding check has to refuse.
    auto blob = cryptox::Seal(key, inner, base::bytesOf(labels::kAttachment));
    ASSERT_TRUE(blob);
    auto plain = Decrypt(key, *blob);
    ASSERT_FALSE(plain);
    // The same text as for a wrong key, so the caller cannot tell the two apart.
    EXPECT_EQ(plain.error().text(), "cryptox: decryption failed");
  }
}

}  // namespace
}  // namespace quorl::attach
