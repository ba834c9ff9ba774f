/*
 * Pins the exact bytes that signatures cover, the cases signature checking must refuse, and the
 * helpers built on both: device records, signed pre-keys, member hashes and identifier patterns.
 * The encoding tests compare with literal hex, so a changed layout fails here even while signing
 * and verifying still agree with each other. The tests that need keys share one fixture; they
 * first show an intact signature passing, then alter an input and expect ErrInvalidSignature.
 */
#include "proto/sig/sig.h"

#include <gtest/gtest.h>

#include "core/cryptox/cryptox.h"

namespace quorl::sig {
namespace {

using base::hexEncode;

std::string hexOf(ByteView b) { return hexEncode(b); }

// The layout is the label, a zero byte, then for each part a four-byte big-endian length and the
// part's bytes. Message("x", {"ab", "c"}) gives 78 00, 00000002 6162, 00000001 63. Without the
// lengths, "ab", "c" and "a", "bc" would both end in 616263.
TEST(SigMessage, Encoding) {
  struct Case {
    const char* name;
    std::vector<Bytes> parts;
    const char* want;
  };
  std::vector<Case> cases = {
      {"no parts", {}, "7800"},
      {"one empty part",
       {Bytes{}},
       "7800"
       "00000000"},
      {"one two-byte part",
       {Bytes{0x61, 0x62}},
       "7800"
       "00000002"
       "6162"},
      {"two parts",
       {Bytes{0x61, 0x62}, Bytes{0x63}},
       "7800"
       "00000002"
       "6162"
       "00000001"
       "63"},
      {"moved boundary",
       {Bytes{0x61}, Bytes{0x62, 0x63}},
       "7800"
       "00000001"
       "61"
       "00000002"
       "6263"},
  };
  for (auto& c : cases) {
    std::vector<Part> parts(c.parts.begin(), c.parts.end());
    EXPECT_EQ(hexOf(Message("x", parts)), c.want) << c.name;
  }
  // Texts and numbers enter as their bytes.
  EXPECT_EQ(hexOf(Message("x", {"ab", U32(1)})),
            "7800"
            "00000002"
            "6162"
            "00000004"
            "00000001");
}

// Numbers become fixed-width big-endian bytes, four for U32 and eight for U64 and I64. I64 uses
// two's complement, so -2 comes out as 2^64 - 2, or fffffffffffffffe.
TEST(SigMessage, NumberParts) {
  EXPECT_EQ(hexOf(U32(1)), "00000001");
  EXPECT_EQ(hexOf(U32(0xA1B2C3D4)), "a1b2c3d4");
  EXPECT_EQ(hexOf(U64(1)), "0000000000000001");
  EXPECT_EQ(hexOf(U64(0x0102030405060708ull)), "0102030405060708");
  EXPECT_EQ(hexOf(I64(-1)), "ffffffffffffffff");
  EXPECT_EQ(hexOf(I64(-2)), "fffffffffffffffe");
  EXPECT_EQ(hexOf(I64(1700000000)), "000000006553f100");
}

// GoogleTest builds a new fixture object for each test, so no key pair is shared between tests.
// priv has to stay declared before pub, because members are initialised in declaration order and
// pub is computed from priv.
class SigKeys : public ::testing::Test {
 protected:
  SecretBytes priv = cryptox::NewEd25519();
  Bytes pub = cryptox::Ed25519Public(priv);
};

TEST_F(SigKeys, VerifyRefusals) {
  Bytes ab{0x61, 0x62}, c{0x63}, a{0x61}, bc{0x62, 0x63};
  Bytes signature = Sign(priv, labels::kGroupOp, {ab, c});
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(Verify(pub, signature, labels::kGroupOp, {ab, c}).ok());

  Bytes longPub = pub;
  longPub.push_back(0);
  Bytes other = cryptox::Ed25519Public(cryptox::NewEd25519());
  Bytes flipped = signature;
  // One flipped bit leaves the length at 64, so a length check alone can't explain the refusal of
  // this signature.
  flipped[10] ^= 1;
  struct Case {
    const char* name;
    Bytes pub, signature;
    std::string_view label;
    std::vector<Bytes> parts;
  };
  // Each row departs from the accepted call above in one argument. The last row keeps the joined
  // bytes 616263 and moves only the boundary, which the length prefixes must expose.
  std::vector<Case> cases = {
      {"31-byte key", Bytes(pub.begin(), pub.end() - 1), signature, labels::kGroupOp, {ab, c}},
      {"33-byte key", longPub, signature, labels::kGroupOp, {ab, c}},
      {"63-byte signature", pub, Bytes(signature.begin(), signature.end() - 1), labels::kGroupOp, {ab, c}},
      {"altered signature", pub, flipped, labels::kGroupOp, {ab, c}},
      {"other key", other, signature, labels::kGroupOp, {ab, c}},
      {"other label", pub, signature, labels::kGroupState, {ab, c}},
      {"other part order", pub, signature, labels::kGroupOp, {c, ab}},
      {"bytes moved between parts", pub, signature, labels::kGroupOp, {a, bc}},
  };
  for (auto& k : cases) {
    std::vector<Part> parts(k.parts.begin(), k.parts.end());
    base::Error err = Verify(k.pub, k.signature, k.label, parts);
    EXPECT_TRUE(err.is(ErrInvalidSignature)) << k.name;
    EXPECT_EQ(err.text(), "sig: invalid signature") << k.name;
  }
}

// Builds a record with fresh device keys, signed by the account key over the id and both public
// keys. The private halves are dropped, since the checks need only the public ones.
wire::v1::DeviceRecord makeRecord(const SecretBytes& accountKey, std::string id) {
  wire::v1::DeviceRecord rec;
  rec.set_device_id(std::move(id));
  Bytes keyPub = cryptox::Ed25519Public(cryptox::NewEd25519());
  auto dhPub = cryptox::NewX25519().publicKey();
  rec.set_device_key_pub(std::string(keyPub.begin(), keyPub.end()));
  rec.set_device_dh_pub(std::string(dhPub.begin(), dhPub.end()));
  Bytes s =
      Sign(accountKey, labels::kAddDevice, AddDeviceParts(rec.device_id(), rec.device_key_pub(), rec.device_dh_pub()));
  rec.set_sig_add_dev(std::string(s.begin(), s.end()));
  return rec;
}

TEST_F(SigKeys, DeviceRecordChecks) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  wire::v1::DeviceRecord good = makeRecord(priv, id);
  EXPECT_TRUE(VerifyDeviceRecord(pub, &good).ok());

  Bytes otherAccount = cryptox::Ed25519Public(cryptox::NewEd25519());
  EXPECT_TRUE(VerifyDeviceRecord(otherAccount, &good).is(ErrInvalidSignature));
  EXPECT_TRUE(VerifyDeviceRecord(pub, nullptr).is(ErrInvalidSignature));

  // Each of these is refused before any signature check, even when the signature covers the odd field.
  struct Case {
    const char* name;
    std::string id;
    size_t keyLen, dhLen;
  };
  std::vector<Case> cases = {
      {"upper-case id", "0123456789ABCDEF0123456789abcdef", 32, 32},
      {"31-character id", id.substr(1), 32, 32},
      {"33-character id", id + "0", 32, 32},
      {"31-byte signing key", id, 31, 32},
      {"33-byte signing key", id, 33, 32},
      {"31-byte dh key", id, 32, 31},
  };
  for (auto& c : cases) {
    wire::v1::DeviceRecord rec;
    rec.set_device_id(c.id);
    rec.set_device_key_pub(std::string(c.keyLen, 'k'));
    rec.set_device_dh_pub(std::string(c.dhLen, 'd'));
    Bytes s =
        Sign(priv, labels::kAddDevice, AddDeviceParts(rec.device_id(), rec.device_key_pub(), rec.device_dh_pub()));
    rec.set_sig_add_dev(std::string(s.begin(), s.end()));
    EXPECT_TRUE(VerifyDeviceRecord(pub, &rec).is(ErrInvalidSignature)) << c.name;
  }
}

TEST_F(SigKeys, SignedPreKeyChecks) {
  auto spkPub = cryptox::NewX25519().publicKey();
  // Signs one id and stores another, so make(7, 8, ...) carries id 8 under a signature over 7 and
  // must be refused, while make(7, 7, ...) agrees with itself.
  auto make = [&](uint32_t signedID, uint32_t carriedID, std::string pubBytes) {
    wire::v1::SignedPreKey spk;
    spk.set_spk_id(carriedID);
    spk.set_pub(pubBytes);
    Bytes s = Sign(priv, labels::kSignedPreKey, {U32(signedID), pubBytes});
    spk.set_sig(std::string(s.begin(), s.end()));
    return spk;
  };
  std::string pubText(spkPub.begin(), spkPub.end());
  auto good = make(7, 7, pubText);
  EXPECT_TRUE(VerifySPK(pub, &good).ok());
  auto otherID = make(7, 8, pubText);
  EXPECT_TRUE(VerifySPK(pub, &otherID).is(ErrInvalidSignature));
  // The signature is made over the same 31 bytes that are stored, so it is the key's length that
  // has to cause the refusal.
  auto shortPub = make(7, 7, pubText.substr(1));
  EXPECT_TRUE(VerifySPK(pub, &shortPub).is(ErrInvalidSignature));
  EXPECT_TRUE(VerifySPK(pub, nullptr).is(ErrInvalidSignature));
  Bytes otherDevice = cryptox::Ed25519Public(cryptox::NewEd25519());
  EXPECT_TRUE(VerifySPK(otherDevice, &good).is(ErrInvalidSignature));
}

// Names are sorted and repeats dropped before hashing, so bob, alice, bob hashes as
// Message(kMembers, {"alice", "bob"}) under SHA-256. Letter case is kept, which makes Alice and
// alice different members.
TEST(SigMembersHash, OrderAndRepeatsDoNotMatterCaseDoes) {
  EXPECT_EQ(MembersHash({"bob", "alice", "bob"}), MembersHash({"alice", "bob"}));
  EXPECT_NE(MembersHash({"Alice"}), MembersHash({"alice"}));
  EXPECT_EQ(MembersHash({}), cryptox::SHA256(Message(labels::kMembers, {})));
  EXPECT_EQ(MembersHash({"b", "a"}), cryptox::SHA256(Message(labels::kMembers, {"a", "b"})));
  // Byte-wise order: non-ASCII sorts after ASCII.
  EXPECT_EQ(MembersHash({"\xc3\xa9", "z"}), cryptox::SHA256(Message(labels::kMembers, {"z", "\xc3\xa9"})));
  std::vector<std::string> mine = {"bob", "alice"};
  (void)MembersHash(mine);
  EXPECT_EQ(mine[0], "bob") << "the caller's list must not change";
}

// The rows fix the bounds of each form: usernames have 3 to 32 characters, device ids are 32
// lower-case hex digits, and group ids are g- followed by such an id. The forms overlap, so 32
// letters a pass as both username and device id. The trailing newline row catches a pattern whose
// end anchor also matches before a final newline.
TEST(SigPatterns, Identifiers) {
  struct Case {
    std::string s;
    bool user, device, group;
  };
  std::string hex32 = "0123456789abcdef0123456789abcdef";
  std::vector<Case> cases = {
      {"abc", true, false, false},
      {"ab", false, false, false},
      {std::string(32, 'a'), true, true, false},
      {std::string(33, 'a'), false, false, false},
      {"al_ice_9", true, false, false},
      {"Alice", false, false, false},
      {"al-ice", false, false, false},
      {"al ice", false, false, false},
      {hex32, true, true, false},
      {"0123456789ABCDEF0123456789abcdef", false, false, false},
      {hex32.substr(1), true, false, false},
      {"g-" + hex32, false, false, true},
      {"g-" + hex32.substr(1), false, false, false},
      {"G-" + hex32, false, false, false},
      {"g-" + hex32 + "\n", false, false, false},
      {"", false, false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ValidUsername(c.s), c.user) << c.s;
    EXPECT_EQ(ValidDeviceID(c.s), c.device) << c.s;
    EXPECT_EQ(ValidGroupID(c.s), c.group) << c.s;
  }
}

}  // namespace
}  // namespace quorl::sig
