#include "core/api/message.h"

#include <gtest/gtest.h>

#include "api/v1/api.pb.h"

namespace quorl::api {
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

}  // namespace
}  // namespace quorl::api
