/*
 * Pins down the text encodings with tables of inputs and expected results, giving the refused
 * forms as much room as the accepted ones. Base64 cases go through both the plain and the secret
 * decoder, which must agree. The UTF-8 tables first fix what a single sequence may be, then what
 * that means for validating and counting whole texts.
 */
#include "core/base/encoding.h"

#include <gtest/gtest.h>

namespace quorl::base {
namespace {

TEST(Base64, RoundTripsRfc4648Vectors) {
  // Plain lengths 0 to 6 pass twice through each remainder modulo 3, and so through no padding,
  // two '=' and one '='.
  struct Case {
    const char* plain;
    const char* b64;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64Encode(bytesOf(c.plain)), c.b64);
    auto d = base64Decode(c.b64);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->begin(), d->end()), c.plain);
    auto s = base64DecodeSecret(c.b64);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->view(), c.plain);
  }
  // 256 is 85 groups of three plus one byte, so this round trip also ends in a padded group.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  EXPECT_EQ(*base64Decode(base64Encode(all)), all);
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
  // Each text breaks some rule: a length that is no multiple of four, padding before the last
  // group or too early within it, non-zero bits under the padding ("Zh==", "Zm9="), or the '-' and
  // '_' of the URL-safe alphabet.
  for (const char* bad :
       {"Zg", "Zg=", "Zm9v\n", "Zm9v Zg==", "Zg==Zg==", "Z===", "Zh==", "Zm9=", "Zm-v", "Zm_v", "====", "Zm8=Zm8="}) {
    SCOPED_TRACE(bad);
    auto d = base64Decode(bad);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(ErrBadEncoding));
    EXPECT_FALSE(base64DecodeSecret(bad));
  }
}

TEST(Hex, LowerCaseOutAnyCaseIn) {
  Bytes b = {0x00, 0xab, 0xff};
  EXPECT_EQ(hexEncode(b), "00abff");
  EXPECT_EQ(*hexDecode("00ABff"), b);
  // "0x00" has an even length, so it gets past the length check and fails on the 'x': a prefix is
  // not skipped.
  for (const char* bad : {"0", "0g", "zz", "0x00"}) EXPECT_FALSE(hexDecode(bad)) << bad;
}

TEST(Utf8, DecodesOnlyWellFormedSequences) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, so that the NUL case keeps its one byte.
    std::string text;
    std::optional<CodePoint> want;
  };
  const Case cases[] = {
      {"ASCII", "a", CodePoint{U'a', 1}},
      {"NUL", std::string(1, '\0'), CodePoint{0, 1}},
      {"two bytes", "\xc3\xa9", CodePoint{U'\u00e9', 2}},
      {"three bytes", "\xe2\x82\xac", CodePoint{U'\u20ac', 3}},
      {"four bytes", "\xf0\x9f\x98\x80", CodePoint{U'\U0001F600', 4}},
      {"last code point", "\xf4\x8f\xbf\xbf", CodePoint{U'\U0010FFFF', 4}},
      {"empty", "", std::nullopt},
      {"lone continuation byte", "\x80", std::nullopt},
      {"overlong two-byte form", "\xc0\xaf", std::nullopt},
      {"overlong three-byte form", "\xe0\x80\xaf", std::nullopt},
      {"overlong four-byte form", "\xf0\x80\x80\xaf", std::nullopt},
      {"surrogate", "\xed\xa0\x80", std::nullopt},
      {"past U+10FFFF", "\xf4\x90\x80\x80", std::nullopt},
      {"cut off", "\xe2\x82", std::nullopt},
      {"invalid byte", "\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeUtf8(c.text);
    // Asserted, not just expected, so that `c.want` is known to hold a value wherever `got` does.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->value, c.want->value);
      EXPECT_EQ(got->length, c.want->length);
    }
  }
}

TEST(Utf8, ValidatesWholeTexts) {
  EXPECT_TRUE(validUtf8(""));
  EXPECT_TRUE(validUtf8("hello \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(validUtf8("hello \xe2\x82"));              // cut off at the end
  EXPECT_FALSE(validUtf8("a\xed\xa0\x80z"));              // a surrogate inside
  // A zero byte is valid on its own, but its two-byte spelling is not.
  EXPECT_FALSE(validUtf8(std::string("ok\xc0\x80", 4)));  // overlong NUL
}

TEST(Utf8, CountsCodePointsAndEachStrayByteAsOne) {
  struct Case {
    std::string text;
    size_t points;
  };
  const Case cases[] = {
      {"", 0},
      {"abcdefgh", 8},
      {"\xe2\x82\xac\xe2\x82\xac", 2},
      {"abcdef\xff", 7},
      {"abcdef\xe2\x82", 8},        // a cut-off sequence: each of its bytes counts
      {"abcdef\xed\xa0\x80", 9},    // an encoded surrogate is three invalid bytes
      {"abcd\xf0\x9f\x98\x80", 5},  // an emoji is one
  };
  // After a failure the count moves on by one byte, not by the length the lead byte promised: in
  // "abcdef\xe2\x82" E2 fails and counts one, then 82 fails and counts one, giving 8.
  for (const auto& c : cases) EXPECT_EQ(codePoints(c.text), c.points) << c.text;
}

}  // namespace
}  // namespace quorl::base
