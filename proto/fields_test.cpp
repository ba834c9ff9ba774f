#include "proto/fields.h"

#include <gtest/gtest.h>

#include "api/v1/api.pb.h"
#include "content/v1/content.pb.h"

namespace quorl::protofields {
namespace {

namespace v1 = quorl::api::v1;

TEST(MessageTest, InvalidUtf8IsFoundAtAnyDepth) {
  v1::Result res;
  res.mutable_messages()->add_items()->set_text("fine");
  EXPECT_TRUE(validUtf8(res));
  res.mutable_messages()->add_items()->mutable_attachment()->set_file_name("bad \xff name");
  EXPECT_FALSE(validUtf8(res));

  // Bytes fields may hold anything.
  v1::Result avatar;
  avatar.mutable_avatar()->set_jpeg("\xff\xd8\xff");
  EXPECT_TRUE(validUtf8(avatar));
}

TEST(MessageTest, WipeZeroesEveryStringInPlace) {
  v1::Command cmd;
  cmd.mutable_change_unlock_password()->set_old_password("old secret");
  cmd.mutable_change_unlock_password()->set_new_password("new secret");
  const std::string& oldPw = cmd.change_unlock_password().old_password();
  const char* oldData = oldPw.data();
  wipeMessage(cmd);
  EXPECT_EQ(oldPw.data(), oldData);  // the same storage, not a replacement
  EXPECT_EQ(oldPw, std::string(10, '\0'));
  EXPECT_EQ(cmd.change_unlock_password().new_password(), std::string(10, '\0'));

  v1::Command create;
  create.mutable_create_group()->add_members("bob");
  create.mutable_create_group()->add_members("carol");
  wipeMessage(create);
  EXPECT_EQ(create.create_group().members(1), std::string(5, '\0'));
}

// Every kind of content body is cleared, whatever it carries, and so are the fields of a kind this version does
// not know, which the parser keeps aside.
TEST(MessageTest, WipeClearsEveryContentKindAndUnknownFields) {
  namespace content = quorl::content::v1;
  std::vector<content::Content> bodies(5);
  bodies[0].mutable_profile()->set_avatar(std::string(300, 'a'));
  bodies[1].mutable_attachment()->set_thumbnail(std::string(300, 't'));
  bodies[1].mutable_attachment()->set_caption("a caption long enough for the heap");
  bodies[2].mutable_sticker()->set_emoji("a sticker's emoji text, kept long");
  bodies[3].mutable_history()->mutable_chunk()->add_messages()->set_body("history text of some length");
  // A body of field number 99 (length-delimited) that this schema does not have.
  const std::string unknown = std::string("\x9a\x06\x20", 3) + std::string(32, 'u');
  ASSERT_TRUE(bodies[4].ParseFromString(unknown));
  for (auto& c : bodies) {
    SCOPED_TRACE(c.ShortDebugString().substr(0, 40));
    const std::string before = c.SerializeAsString();
    wipeMessage(c);
    const std::string after = c.SerializeAsString();
    ASSERT_EQ(after.size(), before.size());  // same fields, same lengths: zeroed in place
    for (char letter : {'a', 't', 'u'}) EXPECT_EQ(after.find(std::string(8, letter)), std::string::npos);
    EXPECT_EQ(after.find("caption"), std::string::npos);
    EXPECT_EQ(after.find("emoji"), std::string::npos);
    EXPECT_EQ(after.find("history"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorl::protofields
