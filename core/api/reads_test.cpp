#include "core/api/reads.h"

#include <gtest/gtest.h>

#include "content/v1/content.pb.h"
#include "core/api/testing.h"
#include "core/voice/voice.h"

namespace quorl::api {
namespace {

using base::Error;

store::Conversation conv(std::string id, store::ConvKind kind) {
  store::Conversation c;
  c.id = id;
  c.kind = kind;
  c.title = std::move(id);
  return c;
}

store::Message msg(std::string id, std::string convId, std::string sender, int64_t sentTs, std::string body = "") {
  store::Message m;
  m.id = std::move(id);
  m.convId = std::move(convId);
  m.senderUser = std::move(sender);
  m.sentTs = sentTs;
  m.body = std::move(body);
  return m;
}

class ReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SecretBytes key(32);
    for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i);
    auto opened = store::Store::open(dir.path() / "db.sqlite", key.span());
    ASSERT_TRUE(opened) << opened.error().text();
    st.emplace(std::move(*opened));
  }
  void TearDown() override {
    if (st) (void)st->close();
  }
  void inTx(const std::function<Error(store::Tx&)>& fn) {
    Error err = st->tx(base::Context::background(), fn);
    ASSERT_FALSE(err) << err.text();
  }
  // `n` text messages in a direct conversation with bob, one millisecond apart.
  void addMessages(int n) {
    inTx([&](store::Tx& tx) -> Error {
      if (Error e = tx.upsertConversation(conv("bob", store::ConvKind::Direct))) return e;
      for (int i = 0; i < n; i++) {
        store::Message m = msg("m" + std::to_string(100000 + i), "bob", "bob", 1000 + i, "hello " + std::to_string(i));
        auto ok = tx.insertMessage(m);
        if (!ok) return ok.error();
      }
      return {};
    });
  }
  v1::Result read(const std::function<void(v1::Command&)>& fill) {
    v1::Command cmd;
    fill(cmd);
    return storeRead(*st, "alice", cmd);
  }

  testing::TempDir dir;
  std::optional<store::Store> st;
};

TEST_F(ReadsTest, ListLimitsComeFromTheDispatcher) {
  addMessages(1001);
  struct Case {
    uint32_t asked;
    int want;
  } cases[] = {{0, 100}, {1, 1}, {1000, 1000}, {1001, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto r = read([&](v1::Command& cmd) {
      cmd.mutable_list_messages()->set_conv_id("bob");
      cmd.mutable_list_messages()->set_limit(c.asked);
    });
    ASSERT_EQ(r.error(), v1::API_OK) << r.error_message();
    ASSERT_EQ(r.messages().items_size(), c.want);
    EXPECT_EQ(r.messages().items(c.want - 1).text(), "hello 1000");  // newest last
  }
  EXPECT_EQ(searchMessagesLimit(0), 50u);
  EXPECT_EQ(searchMessagesLimit(500), 500u);
  EXPECT_EQ(searchMessagesLimit(501), 50u);
}

TEST_F(ReadsTest, SearchNeedsAQuery) {
  addMessages(3);
  auto empty = read([](v1::Command& cmd) { cmd.mutable_search_messages(); });
  EXPECT_EQ(empty.error(), v1::API_INVALID_ARGUMENT);
  EXPECT_EQ(empty.error_message(), "empty query");
  auto found = read([](v1::Command& cmd) { cmd.mutable_search_messages()->set_query("HELLO 2"); });
  ASSERT_EQ(found.error(), v1::API_OK) << found.error_message();
  ASSERT_EQ(found.messages().items_size(), 1);
  EXPECT_EQ(found.messages().items(0).msg_id(), "m100002");
}

// Queries as long as the longest message are searched; longer ones are refused up front, clearly.
TEST_F(ReadsTest, SearchQueriesAreBounded) {
  const std::string longest(store::kMaxSearchText, 'x');
  inTx([&](store::Tx& tx) -> Error {
    if (Error e = tx.upsertConversation(conv("bob", store::ConvKind::Direct))) return e;
    auto ok = tx.insertMessage(msg("m1", "bob", "bob", 1000, "<" + longest + ">"));
    return ok ? Error() : ok.error();
  });
  struct Case {
    size_t size;
    v1::ApiError want;
  } cases[] = {{store::kMaxSearchText, v1::API_OK},
               {store::kMaxSearchText + 1, v1::API_INVALID_ARGUMENT},
               {60000, v1::API_INVALID_ARGUMENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto r = read([&](v1::Command& cmd) { cmd.mutable_search_messages()->set_query(std::string(c.size, 'x')); });
    ASSERT_EQ(r.error(), c.want) << r.error_message();
    if (c.want == v1::API_OK) {
      ASSERT_EQ(r.messages().items_size(), 1);
    } else {
      EXPECT_EQ(r.error_message(), "query longer than 16384 bytes");
    }
  }
  // The store refuses such a text from any caller.
  inTx([&](store::Tx& tx) -> Error {
    auto refused = tx.searchMessages("", std::string(store::kMaxSearchText + 1, 'x'), 10);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(base::ErrInvalidArgument)) << refused.error().text();
    return {};
  });
}

TEST_F(ReadsTest, ConversationsShowTheStatusOnlyOfOwnMessages) {
  inTx([](store::Tx& tx) -> Error {
    if (Error e = tx.upsertConversation(conv("g-1", store::ConvKind::Group))) return e;
    if (Error e = tx.upsertConversation(conv("carol", store::ConvKind::Direct))) return e;
    store::Message mine = msg("a", "g-1", "alice", 20, "mine");
    mine.mine = true;
    mine.status = store::MessageStatus::Sent;
    store::Message theirs = msg("b", "carol", "carol", 10, "theirs");
    theirs.status = store::MessageStatus::Sent;
    for (const auto* m : {&mine, &theirs}) {
      auto ok = tx.insertMessage(*m);
      if (!ok) return ok.error();
    }
    return {};
  });
  auto r = read([](v1::Command& cmd) { cmd.mutable_list_conversations(); });
  ASSERT_EQ(r.conversations().items_size(), 2);
  const auto& group = r.conversations().items(0);
  EXPECT_EQ(group.conv_id(), "g-1");
  EXPECT_EQ(group.kind(), v1::CONV_GROUP);
  EXPECT_EQ(group.last_status(), v1::STATUS_SENT);
  const auto& direct = r.conversations().items(1);
  EXPECT_EQ(direct.kind(), v1::CONV_DIRECT);
  EXPECT_EQ(direct.last_status(), v1::STATUS_NONE);
}

TEST_F(ReadsTest, AvatarsOfTheOwnAccountAndOfStrangers) {
  inTx([](store::Tx& tx) -> Error {
    auto ok = tx.putProfile("alice", base::bytesOf("jpeg-bytes"), 4);
    return ok ? Error() : ok.error();
  });
  auto own = read([](v1::Command& cmd) { cmd.mutable_get_avatar(); });
  ASSERT_EQ(own.error(), v1::API_OK) << own.error_message();
  EXPECT_EQ(own.avatar().jpeg(), "jpeg-bytes");
  EXPECT_EQ(own.avatar().version(), 4u);
  auto stranger = read([](v1::Command& cmd) { cmd.mutable_get_avatar()->set_username("nobody"); });
  ASSERT_EQ(stranger.error(), v1::API_OK);
  ASSERT_TRUE(stranger.has_avatar());
  EXPECT_EQ(stranger.avatar().jpeg(), "");
  EXPECT_EQ(stranger.avatar().version(), 0u);
}

TEST_F(ReadsTest, GroupsAndAttachments) {
  auto missing = read([](v1::Command& cmd) { cmd.mutable_get_group()->set_group_id("g-none"); });
  EXPECT_EQ(missing.error(), v1::API_NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "store: not found");

  content::v1::Attachment pointer;
  pointer.set_file_name("report.pdf");
  pointer.set_mime("application/pdf");
  inTx([&](store::Tx& tx) -> Error {
    store::Group g;
    g.id = "g-1";
    g.name = "team";
    g.creator = "alice";
    g.members = std::vector<std::string>{"alice", "bob"};
    g.active = true;
    if (Error e = tx.putGroup(g)) return e;
    if (Error e = tx.upsertConversation(conv("bob", store::ConvKind::Direct))) return e;
    store::Message m = msg("f1", "bob", "bob", 5);
    m.kind = store::MessageKind::File;
    std::string extra = pointer.SerializeAsString();
    m.extra = base::Bytes(extra.begin(), extra.end());
    auto ok = tx.insertMessage(m);
    if (!ok) return ok.error();
    return tx.putAttachmentData("f1", base::bytesOf("%PDF"));
  });
  auto group = read([](v1::Command& cmd) { cmd.mutable_get_group()->set_group_id("g-1"); });
  ASSERT_EQ(group.error(), v1::API_OK) << group.error_message();
  EXPECT_EQ(group.group().name(), "team");
  EXPECT_EQ(group.group().members_size(), 2);
  EXPECT_TRUE(group.group().active());

  auto att = read([](v1::Command& cmd) { cmd.mutable_get_attachment()->set_msg_id("f1"); });
  ASSERT_EQ(att.error(), v1::API_OK) << att.error_message();
  EXPECT_EQ(att.attachment().data(), "%PDF");
  EXPECT_EQ(att.attachment().mime(), "application/pdf");
  EXPECT_EQ(att.attachment().file_name(), "report.pdf");
  EXPECT_EQ(read([](v1::Command& cmd) { cmd.mutable_get_attachment()->set_msg_id("nope"); }).error(),
            v1::API_NOT_FOUND);
}

// decode_voice: a stored voice note comes back as little-endian samples, a multiple of one frame; bytes that are
// no voice note, however they fail, answer "not a voice message"; a note never downloaded is not found.
TEST_F(ReadsTest, DecodeVoice) {
  std::vector<int16_t> samples(1000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 20);
  auto note = voice::Encode(samples);
  ASSERT_TRUE(note);
  inTx([&](store::Tx& tx) -> Error {
    if (Error e = tx.putAttachmentData("v1", note->container)) return e;
    if (Error e = tx.putAttachmentData("bad", base::bytesOf(std::string_view("QRLV1\x00", 6)))) return e;
    return tx.putAttachmentData("pdf", base::bytesOf("%PDF"));
  });
  auto ok = decodeVoice(*st, "v1");
  ASSERT_EQ(ok.error(), v1::API_OK) << ok.error_message();
  EXPECT_EQ(ok.voice().pcm().size(), 2 * 960 * 2u);
  for (const char* id : {"bad", "pdf"}) {
    auto r = decodeVoice(*st, id);
    EXPECT_EQ(r.error(), v1::API_INVALID_ARGUMENT);
    EXPECT_EQ(r.error_message(), "not a voice message");
  }
  EXPECT_EQ(decodeVoice(*st, "nope").error(), v1::API_NOT_FOUND);
}

}  // namespace
}  // namespace quorl::api
