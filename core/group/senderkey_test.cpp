#include "core/group/senderkey.h"

#include <gtest/gtest.h>

#include "core/cryptox/cryptox.h"

namespace quorl::group {
namespace {

using content::v1::SenderKeyMessage;

const std::string kGroup = "g-0123456789abcdef0123456789abcdef";
const std::string kUser = "alice";
const std::string kDevice = "00112233445566778899aabbccddeeff";
const base::WallTime kT0 = base::WallTime(std::chrono::seconds(1'700'000'000));

class SenderKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = own.Distribution();
    auto k = FromDistribution(&d);
    ASSERT_TRUE(k.ok()) << k.error().text();
    peer = std::move(*k);
  }

  SenderKeyMessage send(std::string_view text) {
    auto m = own.Encrypt(kUser, kDevice, base::bytesOf(text));
    EXPECT_TRUE(m.ok()) << m.error().text();
    return m.ok() ? *m : SenderKeyMessage{};
  }
  void open(const SenderKeyMessage& m, std::string_view want, base::WallTime now = kT0) {
    auto r = peer.DecryptAt(kUser, kDevice, &m, now);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->view(), want);
  }
  void refuse(const SenderKeyMessage& m, const base::Sentinel& want, std::string_view user = kUser,
              std::string_view device = kDevice) {
    SecretBytes before = peer.Marshal();
    auto r = peer.DecryptAt(user, device, &m, kT0);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(want)) << r.error().text();
    EXPECT_EQ(peer.Marshal().view(), before.view()) << "a failed decryption must leave the key as it was";
  }

  SenderKey own = NewOwn(kGroup);
  SenderKey peer;
};

TEST_F(SenderKeyTest, NewOwnAndDistribution) {
  EXPECT_EQ(own.GroupID, kGroup);
  EXPECT_EQ(own.Iteration, 0u);
  EXPECT_EQ(own.ChainKey.size(), 32u);
  EXPECT_EQ(own.SigningPriv.size(), 64u);
  EXPECT_EQ(own.SigningPub, cryptox::Ed25519Public(own.SigningPriv));
  EXPECT_NE(NewOwn(kGroup).KeyID, own.KeyID);  // 1 in 2^32 to collide

  auto d = own.Distribution();
  EXPECT_EQ(d.group_id(), kGroup);
  EXPECT_EQ(d.key_id(), own.KeyID);
  EXPECT_EQ(d.iteration(), 0u);
  EXPECT_EQ(d.chain_key().size(), 32u);
  EXPECT_EQ(peer.KeyID, own.KeyID);
  EXPECT_TRUE(peer.SigningPriv.empty());
}

TEST_F(SenderKeyTest, InOrderAndOutOfOrder) {
  SenderKeyMessage m0 = send("0");
  EXPECT_EQ(m0.iteration(), 0u);
  EXPECT_EQ(m0.ciphertext().size(), 1u + 40);
  EXPECT_EQ(m0.sig().size(), 64u);
  EXPECT_EQ(own.Iteration, 1u);
  open(m0, "0");
  EXPECT_TRUE(peer.Skipped.empty()) << "the current iteration stores no skipped key";
  EXPECT_EQ(peer.Iteration, 1u);

  SenderKeyMessage m1 = send("1"), m2 = send("2"), m3 = send("3");
  open(m3, "3");
  EXPECT_EQ(peer.Skipped.size(), 2u);
  EXPECT_EQ(peer.SkippedAt.size(), 2u);
  open(m1, "1");
  open(m2, "2");
  EXPECT_TRUE(peer.Skipped.empty());
  EXPECT_TRUE(peer.SkippedAt.empty());
  EXPECT_EQ(peer.Iteration, 4u);
}

TEST_F(SenderKeyTest, Refusals) {
  SenderKeyMessage m0 = send("0"), m1 = send("1");
  open(m1, "1");
  open(m0, "0");
  refuse(m0, ErrSenderKeyCannotDecrypt);  // replay of a skipped iteration
  refuse(m1, ErrSenderKeyCannotDecrypt);  // replay of the last iteration

  SenderKeyMessage m2 = send("2");
  refuse(m2, ErrSenderKeyBadSignature, kUser, "ffffffffffffffffffffffffffffffff");  // another sender device
  refuse(m2, ErrSenderKeyBadSignature, "mallory", kDevice);

  SenderKeyMessage otherKey = m2;
  otherKey.set_key_id(m2.key_id() + 1);
  refuse(otherKey, ErrSenderKeyCannotDecrypt);  // before the signature is even looked at

  SenderKeyMessage flipped = m2;
  (*flipped.mutable_ciphertext())[30] ^= 1;
  refuse(flipped, ErrSenderKeyBadSignature);
  SenderKeyMessage moved = m2;
  moved.set_iteration(m2.iteration() + 1);
  refuse(moved, ErrSenderKeyBadSignature);

  SenderKeyMessage empty;
  empty.set_key_id(own.KeyID);
  refuse(empty, ErrSenderKeyBadSignature);
  auto none = peer.DecryptAt(kUser, kDevice, nullptr, kT0);
  EXPECT_TRUE(none.error().is(ErrSenderKeyCannotDecrypt));
  EXPECT_EQ(none.error().text(), "senderkey: cannot decrypt");

  open(m2, "2");
}

// Validly signed by the key's owner but sealed under another chain, so that its body does not open: the chain
// moves past it as past an opened message, once. The same message again, or another at a step already passed,
// costs no step; the messages it passed over still open.
TEST_F(SenderKeyTest, AnOwnersMessageThatDoesNotOpenMovesTheChainOnce) {
  SenderKeyMessage m0 = send("0"), m1 = send("1"), m2 = send("2");
  open(m0, "0");
  SenderKey other = NewOwn(kGroup);
  other.KeyID = own.KeyID;
  other.SigningPriv = own.SigningPriv.clone();
  other.Iteration = 40;
  auto broken = other.Encrypt(kUser, kDevice, base::bytesOf("x"));
  ASSERT_TRUE(broken.ok());

  const uint64_t before = ChainStepsTaken();
  auto r = peer.DecryptAt(kUser, kDevice, &*broken, kT0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrSenderKeyCannotDecrypt)) << r.error().text();
  EXPECT_EQ(ChainStepsTaken() - before, 40u) << "from step 1 to step 40, both included";
  EXPECT_EQ(peer.Iteration, 41u);
  EXPECT_EQ(peer.Skipped.size(), 39u) << "steps 1 to 39; the broken message's own key is not kept";
  refuse(*broken, ErrSenderKeyCannotDecrypt);
  EXPECT_EQ(ChainStepsTaken() - before, 40u) << "a walk already made is not made again";
  open(m2, "2");
  open(m1, "1");
  EXPECT_EQ(ChainStepsTaken() - before, 40u) << "opened by the keys kept";

  // Past the gap allowed nothing moves and nothing is walked.
  other.Iteration = 41 + kMaxSkip + 1;
  auto far = other.Encrypt(kUser, kDevice, base::bytesOf("y"));
  ASSERT_TRUE(far.ok());
  const uint64_t beforeFar = ChainStepsTaken();
  refuse(*far, ErrSenderKeyTooManySkipped);
  EXPECT_EQ(ChainStepsTaken(), beforeFar);
}

// Every step along a chain counts once, sending and opening alike.
TEST_F(SenderKeyTest, ChainStepsAreCounted) {
  uint64_t before = ChainStepsTaken();
  std::vector<SenderKeyMessage> ms;
  for (int i = 0; i < 10; ++i) ms.push_back(send(std::to_string(i)));
  EXPECT_EQ(ChainStepsTaken() - before, 10u);
  before = ChainStepsTaken();
  open(ms[9], "9");
  EXPECT_EQ(ChainStepsTaken() - before, 10u);
  open(ms[3], "3");
  EXPECT_EQ(ChainStepsTaken() - before, 10u);
}

TEST_F(SenderKeyTest, GapLimits) {
  std::vector<SenderKeyMessage> ms;
  for (int i = 0; i <= 2001; ++i) ms.push_back(send(std::to_string(i)));
  refuse(ms[2001], ErrSenderKeyTooManySkipped);
  EXPECT_EQ(peer.DecryptAt(kUser, kDevice, &ms[2001], kT0).error().text(), "senderkey: too many skipped messages");
  EXPECT_TRUE(peer.Skipped.empty());
  open(ms[2000], "2000");
  EXPECT_EQ(peer.Skipped.size(), 2000u);
  open(ms[2001], "2001");
  open(ms[0], "0");
  open(ms[1999], "1999");
}

TEST_F(SenderKeyTest, KeepsTheHighest2000SkippedKeys) {
  std::vector<SenderKeyMessage> ms;
  for (int i = 0; i <= 2501; ++i) ms.push_back(send(std::to_string(i)));
  open(ms[500], "500");  // 500 skipped: 0..499
  ASSERT_EQ(peer.Skipped.size(), 500u);
  open(ms[2501], "2501");  // 2,000 ahead: 501..2500 skipped
  EXPECT_EQ(peer.Skipped.size(), 2000u);
  EXPECT_EQ(peer.SkippedAt.size(), 2000u);
  EXPECT_EQ(peer.Skipped.begin()->first, 501u) << "the 500 lowest iterations are gone";
  refuse(ms[499], ErrSenderKeyCannotDecrypt);
  open(ms[501], "501");
}

// A caller may let a message lie further ahead than the usual 2,000: the chain passes over the gap, and of the
// keys passed only the newest 2,000 stay, as if they had been skipped a message at a time.
TEST_F(SenderKeyTest, AWiderGapWhenTheCallerAllowsIt) {
  std::vector<SenderKeyMessage> ms;
  for (int i = 0; i <= 5000; ++i) ms.push_back(send(std::to_string(i)));
  auto refused = peer.DecryptAt(kUser, kDevice, &ms[5000], kT0, 4999);
  EXPECT_TRUE(refused.error().is(ErrSenderKeyTooManySkipped));
  auto r = peer.DecryptAt(kUser, kDevice, &ms[5000], kT0, 5000);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->view(), "5000");
  EXPECT_EQ(peer.Iteration, 5001u);
  EXPECT_EQ(peer.Skipped.size(), 2000u);
  EXPECT_EQ(peer.Skipped.begin()->first, 3000u);
  EXPECT_EQ(peer.SkippedAt.size(), 2000u);
  refuse(ms[2999], ErrSenderKeyCannotDecrypt);
  open(ms[3000], "3000");
  open(ms[4999], "4999");
}

TEST_F(SenderKeyTest, DistributionTakenLaterCannotReadEarlierMessages) {
  SenderKeyMessage m0 = send("0");
  send("1");
  auto d = own.Distribution();
  EXPECT_EQ(d.iteration(), 2u);
  auto late = FromDistribution(&d);
  ASSERT_TRUE(late.ok());
  auto r = late->DecryptAt(kUser, kDevice, &m0, kT0);
  EXPECT_TRUE(r.error().is(ErrSenderKeyCannotDecrypt));
  SenderKeyMessage m2 = send("2");
  EXPECT_TRUE(late->DecryptAt(kUser, kDevice, &m2, kT0).ok());
}

TEST_F(SenderKeyTest, SkippedKeysExpireAfterSevenDays) {
  SenderKeyMessage m0 = send("0"), m1 = send("1"), m2 = send("2");
  open(m2, "2", kT0);
  const auto week = std::chrono::seconds(kSkippedKeyLifetime);
  SenderKey copy = std::move(*Unmarshal(peer.Marshal().span()));
  copy.Prune(kT0 + week - std::chrono::seconds(1));
  EXPECT_EQ(copy.Skipped.size(), 2u);
  open(m0, "0", kT0 + week - std::chrono::seconds(1));
  auto r = peer.DecryptAt(kUser, kDevice, &m1, kT0 + week);
  EXPECT_TRUE(r.error().is(ErrSenderKeyCannotDecrypt));
  EXPECT_TRUE(peer.Skipped.empty());
  EXPECT_TRUE(peer.SkippedAt.empty());

  // A key without a stored time counts as stored at time 0.
  SenderKey orphan;
  orphan.Skipped[5] = SecretBytes(32);
  orphan.Prune(kT0);
  EXPECT_TRUE(orphan.Skipped.empty());
}

TEST(SenderKeyDistribution, InvalidOnes) {
  SenderKey own = NewOwn(kGroup);
  auto good = own.Distribution();
  struct Case {
    const char* name;
    std::function<void(content::v1::SenderKeyDistribution&)> spoil;
  };
  std::vector<Case> cases = {
      {"empty group id", [](auto& d) { d.set_group_id(""); }},
      {"31-byte chain key", [](auto& d) { d.set_chain_key(d.chain_key().substr(1)); }},
      {"33-byte chain key", [](auto& d) { d.set_chain_key(d.chain_key() + "x"); }},
      {"31-byte signing key", [](auto& d) { d.set_signing_pub(d.signing_pub().substr(1)); }},
  };
  for (auto& c : cases) {
    auto d = good;
    c.spoil(d);
    auto r = FromDistribution(&d);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(ErrInvalidDistribution)) << c.name;
    EXPECT_EQ(r.error().text(), "senderkey: invalid distribution");
  }
  EXPECT_TRUE(FromDistribution(nullptr).error().is(ErrInvalidDistribution));

  auto peer = FromDistribution(&good);
  ASSERT_TRUE(peer.ok());
  auto e = peer->Encrypt(kUser, kDevice, base::bytesOf("x"));
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().is(ErrNotOwnKey));
  EXPECT_EQ(e.error().text(), "senderkey: not an own key");
  EXPECT_EQ(peer->Iteration, 0u);
}

TEST_F(SenderKeyTest, JsonForms) {
  std::string ownJson(own.Marshal().view());
  EXPECT_TRUE(
      ownJson.starts_with("{\"g\":\"" + kGroup + "\",\"id\":" + std::to_string(own.KeyID) + ",\"it\":0,\"ck\":\""))
      << ownJson;
  EXPECT_NE(ownJson.find("\"spriv\":"), std::string::npos);
  EXPECT_EQ(ownJson.find("skipped"), std::string::npos);

  std::string peerJson(peer.Marshal().view());
  EXPECT_EQ(peerJson.find("spriv"), std::string::npos);
  EXPECT_EQ(peerJson.find("skipped"), std::string::npos);

  SenderKeyMessage m0 = send("0"), m1 = send("1"), m2 = send("2");
  open(m2, "2", kT0);
  std::string withSkipped(peer.Marshal().view());
  EXPECT_TRUE(withSkipped.starts_with("{\"skipped_at\":{\"0\":1700000000,\"1\":1700000000},\"g\":")) << withSkipped;
  EXPECT_NE(withSkipped.find("\"skipped\":{\"0\":\""), std::string::npos);
  EXPECT_TRUE(withSkipped.ends_with("}}"));

  auto back = Unmarshal(base::bytesOf(withSkipped));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Marshal().view(), withSkipped);
  auto r = back->DecryptAt(kUser, kDevice, &m0, kT0);
  ASSERT_TRUE(r.ok());
  auto ownBack = Unmarshal(base::bytesOf(ownJson));
  ASSERT_TRUE(ownBack.ok());
  EXPECT_TRUE(base::equalConstantTime(ownBack->SigningPriv.span(), own.SigningPriv.span()));

  for (const char* bad : {"{", "[]", "{\"g\":1}", "{\"g\":\"x\",\"id\":-1,\"it\":0,\"ck\":\"\",\"spub\":\"\"}",
                          "{\"g\":\"x\",\"id\":1,\"it\":0,\"ck\":\"\",\"spub\":\"\",\"skipped\":{\"one\":\"\"}}",
                          "{\"g\":\"x\",\"id\":1,\"it\":0,\"ck\":\"\",\"spub\":\"\",\"skipped_at\":{\"1\":\"t\"}}"}) {
    EXPECT_FALSE(Unmarshal(base::bytesOf(bad)).ok()) << bad;
  }
}

TEST_F(SenderKeyTest, WipeResetsEverything) {
  SenderKeyMessage m0 = send("0"), m1 = send("1");
  open(m1, "1");
  own.Wipe();
  peer.Wipe();
  for (SenderKey* k : {&own, &peer}) {
    EXPECT_TRUE(k->ChainKey.empty());
    EXPECT_TRUE(k->SigningPriv.empty());
    EXPECT_TRUE(k->Skipped.empty());
    EXPECT_TRUE(k->SkippedAt.empty());
    EXPECT_TRUE(k->GroupID.empty());
    EXPECT_EQ(k->Iteration, 0u);
  }
}

}  // namespace
}  // namespace quorl::group
