#include "core/base/encoding.h"

#include <gtest/gtest.h>

namespace quorl::base {
namespace {

TEST(Base64, RoundTripsRfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* b64;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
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
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  EXPECT_EQ(*base64Decode(base64Encode(all)), all);
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
  for (const char* bad : {"Zg", "Zg=", "Zm9v\n", "Zm9v Zg==", "Zg==Zg==", "Z===", "Zh==", "Zm9=", "Zm-v", "Zm_v",
                          "====", "Zm8=Zm8="}) {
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
  for (const char* bad : {"0", "0g", "zz", "0x00"}) EXPECT_FALSE(hexDecode(bad)) << bad;
}

}  // namespace
}  // namespace quorl::base
