// Fingerprints of identities and devices, and the send check that requires verified contacts.

#include <gtest/gtest.h>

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

TEST_F(SecurityTest, RequiredVerificationHoldsBackUnverifiedContactsOnly) {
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

  // Rows queued earlier wait: the refusal is transient, so they go out once the contact is verified.
  alice.take();
  alice.peer().flush(bg());
  EXPECT_EQ(alice.net->count(wire::Request::kSend), 0u);
  EXPECT_EQ(alice.outboxRows(), 4u);
  EXPECT_TRUE(alice.peer().retryArmed());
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
  EXPECT_EQ(bob.deliver(), 5u);
}

}  // namespace
}  // namespace quorl::engine
