// Fingerprints of identities and devices, and the send check that requires verified contacts.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/engine/engine_testing.h"

namespace quorl::engine {
namespace {

using test::bg;
using test::Dev;
using test::t0;

TEST(Fingerprints, KnownValuesAndNormalisedInput) {
  const base::Bytes key(32, 0x01);
  // SHA-256 over the signed-message construction, computed independently.
  EXPECT_EQ(identityFingerprint("alice", key), "e1901211d30c5db65827c7c401dd274b836f98373c59ac06829a5a46fdb1dc82");
  EXPECT_NE(identityFingerprint("alicf", key), identityFingerprint("alice", key));

  wire::DeviceRecord rec;
  rec.set_device_id("0123456789abcdef0123456789abcdef");
  rec.set_device_key_pub(std::string(32, '\x02'));
  rec.set_device_dh_pub(std::string(32, '\x03'));
  EXPECT_EQ(deviceFingerprint("alice", &rec), "2947ccf3239ded5f0148d6aac9ee6173661e76aa7e9fe30292483ab0c45dcde2");
  // An absent record contributes empty parts.
  EXPECT_EQ(deviceFingerprint("alice", nullptr), "983d1eef8024ee79dd7e9513d187b75b0609700bf5b576d8671076e62716142b");

  const std::string typed = "E1901211D30C5DB6 5827C7C401DD274B\n836F98373C59AC06\t829A5A46FDB1DC82 ";
  EXPECT_EQ(normalizeFingerprint(typed), identityFingerprint("alice", key));
}

// Every white-space character separates groups of a typed code, whatever typed it; nothing else does.
TEST(Fingerprints, AnyWhiteSpaceSeparatesGroups) {
  const std::string code = identityFingerprint("alice", base::Bytes(32, 0x01));
  struct Case {
    const char* name;
    std::string separator;
    bool matches;
  } cases[] = {
      {"ideographic space (full-width input)", "\u3000", true},
      {"no-break space", "\u00a0", true},
      {"em space", "\u2003", true},
      {"narrow no-break space", "\u202f", true},
      {"line separator", "\u2028", true},
      {"next line", "\u0085", true},
      {"ogham space mark", "\u1680", true},
      {"ASCII space and tab", " \t", true},
      {"zero-width space is no space", "\u200b", false},
      {"hyphen", "-", false},
      {"a stray byte", "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string typed;
    for (size_t i = 0; i < code.size(); i += 16) typed += c.separator + code.substr(i, 16);
    EXPECT_EQ(normalizeFingerprint(typed) == code, c.matches);
  }
}

class SecurityTest : public ::testing::Test {
 protected:
  FakeHub hub;
  identity::Identity aliceAcct = newAccount("alice");
  identity::Identity bobAcct = newAccount("bob");

  static void setKV(Dev& d, const std::string& key, const std::string& value) {
    d.inTx([&](store::Tx& t) { return t.putKV(key, base::bytesOf(value)); });
  }
};

TEST_F(SecurityTest, RequiredVerificationRefusesUnverifiedContactsOnly) {
  Dev alice(hub, aliceAcct, t0());
  Dev alice2(hub, sameAccount(aliceAcct), t0());
  Dev bob(hub, bobAcct, t0());
  alice.startDirect("bob");
  alice.send("bob", "queued before");

  // Only the value "1" turns the requirement on.
  for (const char* off : {"0", "true", ""}) {
    setKV(alice, "security.require_verified", off);
    EXPECT_TRUE(alice.eng->SendText(bg(), "bob", "allowed")) << off;
  }
  setKV(alice, "security.require_verified", "1");
  auto refused = alice.eng->SendText(bg(), "bob", "refused");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ErrForbidden));
  EXPECT_EQ(refused.error().text(), "forbidden: verify recipient identity before sending");
  EXPECT_EQ(alice.messages("bob").size(), 4u);
  EXPECT_EQ(alice.outboxRows(), 4u);

  // Rows queued earlier are refused for good: each is dropped, its message failed and the person told, rather
  // than hold back every row behind it.
  alice.take();
  alice.peer().flush(bg());
  EXPECT_EQ(alice.net->count(wire::Request::kSend), 0u);
  EXPECT_EQ(alice.outboxRows(), 0u);
  EXPECT_FALSE(alice.peer().retryArmed());
  EXPECT_EQ(alice.ofCase(apipb::Event::kError).size(), 4u);
  for (const auto& m : alice.messages("bob")) EXPECT_EQ(m.status, store::MessageStatus::Failed) << m.body;
  // The own account's other devices always pass.
  content::Content reset;
  reset.mutable_reset();
  EXPECT_FALSE(
      alice.peer().sendSingle(bg(), alice.peer().newMsgID(), "alice", alice2.id, bytes(reset.SerializeAsString())));

  // A confirmed fingerprint of another key does not count.
  setKV(alice, "security.verified.bob", identityFingerprint("bob", newAccount("bob").Public()));
  EXPECT_FALSE(alice.eng->SendText(bg(), "bob", "still refused"));
  setKV(alice, "security.verified.bob", identityFingerprint("bob", bobAcct.Public()));
  ASSERT_TRUE(alice.eng->SendText(bg(), "bob", "verified"));
  alice.peer().flush(bg());
  EXPECT_EQ(alice.outboxRows(), 0u);
  EXPECT_EQ(bob.deliver(), 1u);
}

// Alice sends only to verified identities; carol is verified, bob is a stranger.
struct VerifiedOnly {
  FakeHub hub;
  identity::Identity aliceAcct = newAccount("alice");
  identity::Identity bobAcct = newAccount("bob");
  identity::Identity carolAcct = newAccount("carol");
  Dev alice{hub, aliceAcct, t0()};
  Dev bob{hub, bobAcct, t0()};
  Dev carol{hub, carolAcct, t0()};
  std::string group;  // a group a case made

  VerifiedOnly() {
    alice.startDirect("carol");
    setKV("security.verified.carol", identityFingerprint("carol", carolAcct.Public()));
  }
  void setKV(const std::string& key, const std::string& value) {
    alice.inTx([&](store::Tx& t) { return t.putKV(key, base::bytesOf(value)); });
  }
  void ruleOn() { setKV("security.require_verified", "1"); }
  // What bob's device holds from alice.
  size_t toBob() { return hub.take("bob", bob.id).size(); }
  // A text from bob that alice takes in.
  void textFromBob(const std::string& text) {
    bob.startDirect("alice");
    bob.send("alice", text);
    bob.peer().flush(bg());
    ASSERT_EQ(alice.deliver(), 1u);
  }
  std::string createGroup(const std::vector<std::string>& members) {
    auto conv = alice.eng->CreateGroup(bg(), "g", members);
    EXPECT_TRUE(conv) << conv.error().text();
    return conv ? conv->id : std::string();
  }
};

// With the rule on, nothing queued for a stranger (content alice did not write, or rows from before the rule)
// ever holds back a text to the verified contact, and nothing reaches the stranger.
TEST(VerifiedOnlyRule, RowsForAStrangerNeverHoldBackAVerifiedContact) {
  struct Case {
    const char* name;
    std::function<void(VerifiedOnly&)> ruleOff;  // before the rule is turned on
    std::function<void(VerifiedOnly&)> ruleOn;
  } cases[] = {
      {"read receipt after reading a stranger's text", [](VerifiedOnly& w) { w.textFromBob("hello alice"); },
       [](VerifiedOnly& w) { EXPECT_FALSE(w.alice.eng->MarkRead(bg(), "bob")); }},
      {"avatar sent to every contact", [](VerifiedOnly& w) { w.alice.startDirect("bob"); },
       [](VerifiedOnly& w) { EXPECT_FALSE(w.alice.eng->SetAvatar(bg(), base::bytesOf("jpeg"))); }},
      {"session reset after an undecryptable message from a stranger", {},
       [](VerifiedOnly& w) {
         wire::Envelope env;
         env.set_msg_id(w.alice.peer().newMsgID());
         env.set_from_user("bob");
         env.set_from_device(w.bob.id);
         env.set_type(wire::ENVELOPE_RATCHET);
         env.set_ciphertext("no session opens this");
         env.set_server_ts(1);
         w.alice.peer().envelope(bg(), env);
         ASSERT_EQ(w.alice.messages("bob").size(), 1u);  // the placeholder
       }},
      {"group state that leaves out an unverified member",
       [](VerifiedOnly& w) {
         w.group = w.createGroup({"bob", "carol"});
         w.alice.peer().flush(bg());
       },
       [](VerifiedOnly& w) { EXPECT_FALSE(w.alice.eng->RemoveMember(bg(), w.group, "bob")); }},
      {"revoke in a chat with an unverified user",
       [](VerifiedOnly& w) {
         w.alice.startDirect("bob");
         w.alice.send("bob", "to be revoked");
         w.alice.peer().flush(bg());
       },
       [](VerifiedOnly& w) {
         Error err = w.alice.eng->RevokeMessage(bg(), w.alice.messages("bob").at(0).id);
         EXPECT_TRUE(err.is(ErrUnverifiedRecipient)) << err.text();
         EXPECT_EQ(w.alice.messages("bob").size(), 1u);  // refused whole: not deleted here either
       }},
      {"call signal queued to a stranger's device", {},
       [](VerifiedOnly& w) {
         content::Content busy;
         busy.mutable_call()->set_call_id("call-1");
         busy.mutable_call()->mutable_hangup()->set_reason("busy");
         OutboxItem item;
         item.kind = OutboxKind::Single;
         item.user = "bob";
         item.device = w.bob.id;
         EXPECT_FALSE(w.alice.peer().enqueueContent(bg(), busy, std::move(item)));
       }},
      {"group text queued before an unverified member was added",
       [](VerifiedOnly& w) {
         w.group = w.createGroup({"carol"});
         w.alice.peer().flush(bg());
         w.alice.send(w.group, "before bob");
         EXPECT_FALSE(w.alice.eng->AddMember(bg(), w.group, "bob"));
       },
       {}},
      {"text to a stranger queued before the rule",
       [](VerifiedOnly& w) {
         w.alice.startDirect("bob");
         w.alice.send("bob", "queued before");
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_unique<VerifiedOnly>();
    if (c.ruleOff) c.ruleOff(*w);
    w->toBob();
    w->ruleOn();
    if (c.ruleOn) c.ruleOn(*w);
    w->alice.send("carol", "still leaves");
    w->alice.peer().flush(bg());

    EXPECT_EQ(w->alice.outboxRows(), 0u);
    EXPECT_FALSE(w->alice.peer().retryArmed());
    w->carol.deliver();
    auto got = w->carol.messages("alice");
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const store::Message& m) { return m.body == "still leaves"; }));
    EXPECT_EQ(w->toBob(), 0u);
  }
}

TEST(VerifiedOnlyRule, GroupsTakeOnlyVerifiedMembers) {
  VerifiedOnly w;
  w.ruleOn();
  auto conversations = [&] {
    size_t n = 0;
    w.alice.inTx([&](store::Tx& t) -> Error {
      auto all = t.listConversations();
      if (!all) return all.error();
      n = all->size();
      return Error();
    });
    return n;
  };

  // Refused before the server hears of it: nothing is created anywhere.
  auto refused = w.alice.eng->CreateGroup(bg(), "g", {"bob", "carol"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ErrForbidden));
  EXPECT_EQ(refused.error().text(), "forbidden: verify recipient identity before sending");
  EXPECT_EQ(w.alice.net->count(wire::Request::kGroupCreate), 0u);
  EXPECT_EQ(conversations(), 1u);  // carol's

  const std::string id = w.createGroup({"carol"});
  ASSERT_FALSE(id.empty());
  Error add = w.alice.eng->AddMember(bg(), id, "bob");
  EXPECT_TRUE(add.is(base::ErrForbidden));
  EXPECT_EQ(add.text(), "forbidden: verify recipient identity before sending");
  EXPECT_EQ(w.alice.net->count(wire::Request::kGroupUpdate), 0u);
  w.alice.inTx([&](store::Tx& t) -> Error {
    auto g = t.getGroup(id);
    if (!g) return g.error();
    EXPECT_EQ(g->members, (std::vector<std::string>{"alice", "carol"}));
    return Error();
  });
  // A member already there is no new one: the update goes.
  EXPECT_FALSE(w.alice.eng->AddMember(bg(), id, "carol"));
  EXPECT_EQ(w.alice.net->count(wire::Request::kGroupUpdate), 1u);

  // Once bob is verified he may join.
  w.setKV("security.verified.bob", identityFingerprint("bob", w.bobAcct.Public()));
  EXPECT_FALSE(w.alice.eng->AddMember(bg(), id, "bob"));
}

}  // namespace
}  // namespace quorl::engine
