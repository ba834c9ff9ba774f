/*
 * Checks that key order survives parsing and dumping, that failures arrive as error values, and
 * that the typed readers accept only their own type.
 */
#include "core/base/json.h"

#include <gtest/gtest.h>

namespace quorl::base {
namespace {

TEST(Json, KeepsKeyOrderAsWritten) {
  Json j;
  // The keys are deliberately out of alphabetical order, which a sorting map would give away.
  j["v"] = 1;
  j["b"] = "x";
  j["a"] = nullptr;
  EXPECT_EQ(*dumpJson(j), R"({"v":1,"b":"x","a":null})");
  auto back = parseJson(R"({"z":1,"a":2})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*dumpJson(*back), R"({"z":1,"a":2})");
}

TEST(Json, FailuresAreValues) {
  EXPECT_TRUE(parseJson("{").error().is(ErrBadJson));
  EXPECT_TRUE(parseJson("\"\xff\"").error().is(ErrBadJson));  // invalid UTF-8 in the input
  // 0xc3 opens a two-byte sequence, but 0x28 is not a continuation byte. The value is built
  // directly because parseJson would refuse it.
  Json j = std::string("\xc3\x28");                           // invalid UTF-8 in a value
  EXPECT_TRUE(dumpJson(j).error().is(ErrBadJson));
}

TEST(Json, TypedFields) {
  auto j = *parseJson(R"({"s":"t","i":-5,"b":true,"k":"AAEC","bad":"!!","f":1.5})");
  EXPECT_EQ(*jsonString(j, "s"), "t");
  EXPECT_EQ(*jsonInt(j, "i"), -5);
  EXPECT_EQ(*jsonBool(j, "b"), true);
  // AAEC holds the 6-bit values 0, 0, 4 and 2, which regroup into the bytes 0, 1 and 2.
  EXPECT_EQ(*jsonBytes(j, "k"), (Bytes{0, 1, 2}));
  EXPECT_EQ(jsonSecret(j, "k")->size(), 3u);

  struct Bad {
    const char* key;
    const char* text;
  } bad[] = {
      {"missing", "bad json: field \"missing\": want string"},
      {"i", "bad json: field \"i\": want string"},
  };
  for (const auto& c : bad) {
    auto r = jsonString(j, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_FALSE(jsonInt(j, "f"));
  EXPECT_FALSE(jsonBool(j, "i"));
  auto b = jsonBytes(j, "bad");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(ErrBadJson));
  // The same error matches both sentinels, since the decoder's error is wrapped inside the JSON
  // one.
  EXPECT_TRUE(b.error().is(ErrBadEncoding));
  EXPECT_FALSE(jsonString(Json::array(), "s"));
}

}  // namespace
}  // namespace quorl::base
