/*
 * Runs both halves of the key agreement against each other and then checks how each refuses bad
 * input. Every test builds its own Peer objects with new keys, so no state passes between tests.
 * Agreement is judged by comparing the outputs of Initiate and Respond, not by fixed vectors.
 * Refusals are judged by the error's prefix, which names the step that failed, and by the sentinel
 * it wraps.
 */
#include "core/session/x3dh.h"

#include <gtest/gtest.h>

#include "core/session/session_testing.h"

namespace quorl::session {
namespace {

using testing::Peer;
using testing::str;

std::string hexOf(std::span<const uint8_t> b) { return base::hexEncode(b); }

// Chooses the one-time prekey by the message's has_opk flag, so the responder feeds in as many
// agreement values as the initiator did.
Result<Response> respondTo(const Peer& bob, const Peer& alice, const Initiation& init) {
  return Respond(bob.device, bob.spk, init.PreKey.has_opk() ? &bob.opk : nullptr, alice.device.DH.publicKey(),
                 base::bytesOf(init.PreKey.ek_pub()));
}

TEST(X3DH, BothSidesAgreeWithAndWithoutOneTimePreKey) {
  Peer alice, bob;
  std::string withSK;
  // The round with a one-time prekey must come first: it fills withSK, which the second round
  // compares against.
  for (bool withOPK : {true, false}) {
    auto init = Initiate(alice.device, bob.bundle(withOPK));
    ASSERT_TRUE(init.ok()) << init.error().text();
    auto resp = respondTo(bob, alice, *init);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(hexOf(init->SK.span()), hexOf(resp->SK.span()));
    EXPECT_EQ(hexOf(init->HKa.span()), hexOf(resp->HKa.span()));
    EXPECT_EQ(hexOf(init->NHKb.span()), hexOf(resp->NHKb.span()));
    EXPECT_EQ(init->AD, resp->AD);
    EXPECT_EQ(init->SK.size(), 32u);
    EXPECT_EQ(init->AD.size(), 64u);
    // SK and HKa are different slices of one HKDF output, so equal values would mean the split is
    // wrong.
    EXPECT_NE(hexOf(init->SK.span()), hexOf(init->HKa.span()));

    // AD = initiator device dh pub || responder device dh pub.
    auto aPub = alice.device.DH.publicKey(), bPub = bob.device.DH.publicKey();
    EXPECT_EQ(hexOf(init->AD), hexOf(aPub) + hexOf(bPub));
    EXPECT_EQ(hexOf(init->RemoteRatchetPub), hexOf(bob.spk.publicKey()));

    EXPECT_EQ(init->PreKey.spk_id(), bob.spkID);
    EXPECT_EQ(init->PreKey.ek_pub().size(), 32u);
    EXPECT_FALSE(init->PreKey.has_message());
    if (withOPK) {
      EXPECT_TRUE(init->PreKey.has_opk());
      EXPECT_EQ(init->PreKey.opk_id(), bob.opkID);
      withSK = hexOf(init->SK.span());
    } else {
      EXPECT_FALSE(init->PreKey.has_opk());
      // An id that was never set reads as the protobuf default, 0; has_opk is what tells the two
      // cases apart.
      EXPECT_EQ(init->PreKey.opk_id(), 0u);
      EXPECT_NE(hexOf(init->SK.span()), withSK);
    }
  }
}

TEST(X3DH, ResponderWithoutTheOneTimePreKeyDisagrees) {
  Peer alice, bob;
  auto init = Initiate(alice.device, bob.bundle(true));
  ASSERT_TRUE(init.ok());
  // With null the responder derives from three values while the initiator used four. Respond still
  // succeeds, so the mismatch shows only in the secrets.
  auto resp = Respond(bob.device, bob.spk, nullptr, alice.device.DH.publicKey(), base::bytesOf(init->PreKey.ek_pub()));
  ASSERT_TRUE(resp.ok());
  EXPECT_NE(hexOf(init->SK.span()), hexOf(resp->SK.span()));
}

TEST(X3DH, InitiateRefusals) {
  Peer alice, bob, mallory;
  // One way to spoil a good bundle, with the step expected to refuse it and the sentinel its error
  // must wrap.
  struct Case {
    const char* name;
    std::function<void(Bundle&)> spoil;
    const char* prefix;
    const base::Sentinel* want;
  };
  // Cases follow the order of checks in Initiate: record, signed prekey, agreement. Raising the
  // prekey id from 7 to 8 leaves a signature made over 7. The short one-time prekey passes both
  // signature checks and three agreements, and fails only in the fourth.
  std::vector<Case> cases = {
      {"record signed by another account", [&](Bundle& b) { b.Device = bob.device.Record(mallory.account); },
       "x3dh: device record: ", &sig::ErrInvalidSignature},
      {"upper-case device id",
       [&](Bundle& b) {
         std::string id = b.Device->device_id();
         for (auto& c : id) c = static_cast<char>(toupper(c));
         b.Device->set_device_id(id);
       },
       "x3dh: device record: ", &sig::ErrInvalidSignature},
      {"no device record", [](Bundle& b) { b.Device.reset(); }, "x3dh: device record: ", &sig::ErrInvalidSignature},
      {"prekey signed over another id", [](Bundle& b) { b.SPK->set_spk_id(b.SPK->spk_id() + 1); },
       "x3dh: spk: ", &sig::ErrInvalidSignature},
      {"prekey signed by another device",
       [&](Bundle& b) { b.SPK->set_sig(str(mallory.device.SignSPK(b.SPK->spk_id(), base::bytesOf(b.SPK->pub())))); },
       "x3dh: spk: ", &sig::ErrInvalidSignature},
      {"no signed prekey", [](Bundle& b) { b.SPK.reset(); }, "x3dh: spk: ", &sig::ErrInvalidSignature},
      {"31-byte prekey", [](Bundle& b) { b.SPK->set_pub(b.SPK->pub().substr(1)); },
       "x3dh: spk: ", &sig::ErrInvalidSignature},
      {"signed all-zero prekey",
       [&](Bundle& b) {
         std::string zero(32, '\0');
         b.SPK->set_pub(zero);
         // Signed again with the device's real key, so the bundle passes VerifySPK and the
         // all-zero point is refused by the agreement itself.
         b.SPK->set_sig(str(bob.device.SignSPK(b.SPK->spk_id(), base::bytesOf(zero))));
       },
       "x3dh: dh: ", &cryptox::ErrLowOrderPoint},
      {"31-byte one-time prekey", [](Bundle& b) { b.OPK->set_pub(b.OPK->pub().substr(1)); },
       "x3dh: dh: ", &cryptox::ErrBadPublicKey},
  };
  for (auto& c : cases) {
    // A new bundle per case keeps one spoiling from reaching the next; it includes the one-time
    // prekey because the last case edits it.
    Bundle b = bob.bundle(true);
    c.spoil(b);
    auto r = Initiate(alice.device, b);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << c.name << ": " << r.error().text();
    EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().text();
  }
}

TEST(X3DH, RespondRefusals) {
  Peer alice, bob;
  auto aPub = alice.device.DH.publicKey();
  auto ek = cryptox::NewX25519().publicKey();
  // One byte short of the 32 that X25519 needs.
  std::vector<uint8_t> ek31(ek.begin(), ek.end() - 1);
  std::vector<uint8_t> zero(32, 0);

  // The first agreement uses the valid initiator key and succeeds; the second is the first to take
  // the short ephemeral key and fails.
  auto r = Respond(bob.device, bob.spk, nullptr, aPub, ek31);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("x3dh: dh: ")) << r.error().text();
  EXPECT_TRUE(r.error().is(cryptox::ErrBadPublicKey));

  // Here the ephemeral key is good and the initiator key is all zero, so the very first agreement
  // fails.
  auto low = Respond(bob.device, bob.spk, &bob.opk, zero, ek);
  ASSERT_FALSE(low.ok());
  EXPECT_TRUE(low.error().text().starts_with("x3dh: dh: ")) << low.error().text();
  EXPECT_TRUE(low.error().is(cryptox::ErrLowOrderPoint));
}

}  // namespace
}  // namespace quorl::session
