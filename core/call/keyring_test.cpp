/*
 * Exercises the media key ring from both ends: a sender ring makes, ratchets and seals with its
 * key, and a receiver ring gets that key through InstallRecv and opens the sealed frames. The
 * Sender helper keeps a copy of the key it was handed, so a test can install it wherever it likes.
 * Time limits run on a fake clock, and the ends of the 16-bit generation and ratchet ranges are
 * reached by counting all the way up. The key ID packing and the replay window are tested on their
 * own with tables of values.
 */
#include "core/call/keyring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/testing/fake_clock.h"
#include "core/cryptox/cryptox.h"

namespace quorl::call {
namespace {

using namespace std::chrono_literals;
using base::testing::FakeClock;

const Bytes kOpus = {0xF8, 0xFF, 0xFE, 0x01, 0x02};

// A sender ring at `index` with a fresh send key, and what it handed out.
struct Sender {
  // The index is set before the first rotation, because changing it afterwards would drop the key.
  explicit Sender(uint8_t index) {
    ring.SetIndex(index);
    rotate();
  }
  // A separate void method, since gtest's fatal assertions return from the function they stand in
  // and cannot be used in a constructor.
  void rotate() {
    auto k = ring.RotateSend();
    ASSERT_TRUE(k.ok()) << k.error().text();
    generation = k->generation;
    key = std::move(k->key);
  }
  // Returns a value, so it can only use the non-fatal EXPECT. On failure the caller gets an empty
  // frame and the test goes on, already marked as failed.
  Bytes seal() {
    auto f = ring.Seal(kOpus);
    EXPECT_TRUE(f.ok()) << f.error().text();
    return f.ok() ? *f : Bytes{};
  }
  KeyRing ring;
  uint16_t generation = 0;
  SecretBytes key;
};

// The index takes bits 32 to 39, the generation bits 16 to 31 and the ratchet step the low 16. So
// 0xAB, 0x1234 and 0x5678 read straight off as 0xAB12345678, and the highest value of every field
// gives the last ID below the limit.
TEST(KIDTest, PacksIntoFortyBits) {
  struct Case {
    uint8_t index;
    uint16_t generation;
    uint16_t ratchet;
    uint64_t kid;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0}, {1, 0, 0, uint64_t{1} << 32},         {0, 1, 0, 0x10000},
      {0, 0, 1, 1}, {0xAB, 0x1234, 0x5678, 0xAB12345678}, {255, 65535, 65535, kKIDLimit - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PackKID(c.index, c.generation, c.ratchet), c.kid);
    KID k = UnpackKID(c.kid);
    EXPECT_EQ(k.index, c.index);
    EXPECT_EQ(k.generation, c.generation);
    EXPECT_EQ(k.ratchet, c.ratchet);
  }
  // The order leaves the index out and puts generation above ratchet step above counter. Any frame
  // of a later generation thus sorts after all frames of an earlier one, whatever their counters.
  EXPECT_EQ(FrameOrder(PackKID(3, 2, 1), 7), (uint64_t{2} << 48) | (uint64_t{1} << 32) | 7);
}

TEST(KeyRingTest, GenerationRules) {
  KeyRing ring;
  // The flag is what tells a ring without a key from one at generation 0; the number is 0 in both.
  EXPECT_EQ(ring.SendGeneration(), std::make_pair(uint16_t{0}, false));
  auto k0 = ring.RotateSend();
  ASSERT_TRUE(k0.ok());
  EXPECT_EQ(k0->generation, 0);
  EXPECT_EQ(k0->key.size(), kMediaKeySize);
  auto k1 = ring.RotateSend();
  ASSERT_TRUE(k1.ok());
  EXPECT_EQ(k1->generation, 1);
  EXPECT_FALSE(base::equalConstantTime(k0->key.span(), k1->key.span()));
  EXPECT_EQ(ring.SendGeneration(), std::make_pair(uint16_t{1}, true));

  ring.SetIndex(0);  // the same index keeps the key
  EXPECT_EQ(ring.SendGeneration(), std::make_pair(uint16_t{1}, true));

  ring.SetIndex(4);  // a new index drops the key but not its generation
  EXPECT_EQ(ring.Index(), 4);
  EXPECT_EQ(ring.SendGeneration(), std::make_pair(uint16_t{0}, false));
  auto s = ring.Seal(kOpus);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrNoMediaKey));
  ring.SetIndex(5);  // a second change without a key keeps the remembered generation
  auto k2 = ring.RotateSend();
  ASSERT_TRUE(k2.ok());
  // Generations 0 and 1 were used before the index changes, so the next is 2. Starting again at 0
  // would make receivers that hold a newer generation ignore the key.
  EXPECT_EQ(k2->generation, 2);
}

TEST(KeyRingTest, LastGenerationIsFinal) {
  KeyRing ring;
  // The counter is an int because a uint16_t would wrap from 65535 to 0 and the loop would never
  // end.
  for (int g = 0; g <= 65535; g++) {
    auto k = ring.RotateSend();
    ASSERT_TRUE(k.ok()) << g;
    ASSERT_EQ(k->generation, g);
  }
  // This frame takes counter 0 of the last key. The one sealed after the refused rotation must
  // then carry 1, which shows that the failure did not restart the counter.
  auto frame = ring.Seal(kOpus);
  ASSERT_TRUE(frame.ok());
  auto k = ring.RotateSend();
  ASSERT_FALSE(k.ok());
  EXPECT_TRUE(k.error().is(ErrKeySpaceExhausted));
  EXPECT_EQ(k.error().text(), "call: key space exhausted");
  // The key of generation 65535 stays in use, its counter running on.
  EXPECT_EQ(ring.SendGeneration(), std::make_pair(uint16_t{65535}, true));
  auto next = ring.Seal(kOpus);
  ASSERT_TRUE(next.ok());
  auto h = sframe::Parse(*next);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->ctr, 1u);
  EXPECT_EQ(UnpackKID(h->kid).generation, 65535);
}

TEST(KeyRingTest, CountersAndRatchetSteps) {
  KeyRing ring;
  ring.SetIndex(9);
  auto noKey = ring.RatchetSend();
  EXPECT_TRUE(noKey.is(ErrNoMediaKey));
  EXPECT_EQ(noKey.text(), "call: no media key for kid");
  auto k = ring.RotateSend();
  ASSERT_TRUE(k.ok());

  // Each row seals one frame, after a ratchet if ratchetFirst is set. The counter starts again at
  // 0 with each ratchet step: two frames at step 0 get 0 and 1, and the first at step 1 gets 0.
  struct Step {
    bool ratchetFirst;
    uint16_t ratchet;
    uint64_t ctr;
  };
  const std::vector<Step> steps = {{false, 0, 0}, {false, 0, 1}, {true, 1, 0}, {false, 1, 1}, {true, 2, 0}};
  // A second copy of the key is ratcheted beside the ring, so each frame can be decrypted without
  // asking the ring for its current key.
  SecretBytes chain = k->key.clone();
  for (const auto& st : steps) {
    if (st.ratchetFirst) {
      // An Error is true when it holds a failure, so ASSERT_FALSE here means that the call
      // succeeded.
      ASSERT_FALSE(ring.RatchetSend());
      chain = Ratchet(chain.span());
    }
    auto f = ring.Seal(kOpus);
    ASSERT_TRUE(f.ok());
    auto h = sframe::Parse(*f);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->kid, PackKID(9, k->generation, st.ratchet));
    EXPECT_EQ(h->ctr, st.ctr);
    // The step's key is the published chain: HKDF of the previous key, nothing else.
    auto ctx = sframe::NewContext(chain.span());
    ASSERT_TRUE(ctx.ok());
    auto pt = ctx->Decrypt(*f, {});
    ASSERT_TRUE(pt.ok()) << pt.error().text();
  }
  // Ratchet is HKDF-SHA-256 of the key under the sframe-ratchet label.
  EXPECT_TRUE(base::equalConstantTime(
      Ratchet(k->key.span()).span(),
      cryptox::HKDF(k->key.span(), {}, std::string_view("quorl/v1/sframe-ratchet"), 32).span()));
}

TEST(KeyRingTest, LastRatchetStepIsFinal) {
  KeyRing ring;
  ASSERT_TRUE(ring.RotateSend().ok());
  // A new key stands at step 0, so 65535 ratchets reach the last 16-bit step and the next must
  // fail.
  for (int r = 1; r <= 65535; r++) {
    ASSERT_FALSE(ring.RatchetSend()) << r;
  }
  auto err = ring.RatchetSend();
  EXPECT_TRUE(err.is(ErrKeySpaceExhausted));
  auto f = ring.Seal(kOpus);
  ASSERT_TRUE(f.ok());
  auto h = sframe::Parse(*f);
  ASSERT_TRUE(h.ok());
  // The refused ratchet leaves the key usable at its last step.
  EXPECT_EQ(UnpackKID(h->kid).ratchet, 65535);
}

TEST(KeyRingTest, ReceiverFollowsUpToThreeStepsAhead) {
  // Frames sealed at ratchet steps 0 to 4 of one key.
  Sender tx(2);
  std::vector<Bytes> atStep;
  for (int r = 0; r <= 4; r++) {
    if (r > 0) {
      ASSERT_FALSE(tx.ring.RatchetSend());
    }
    atStep.push_back(tx.seal());
  }
  struct Case {
    std::vector<int> opened;  // steps opened one after another on one receiver
    std::vector<bool> ok;
  };
  // The limit of three counts from the last step opened, not from the installed key. In the first
  // row each opened frame moves the receiver on, so step 4 is reachable, and in {2, 4, 1} step 4
  // is only two ahead.
  const std::vector<Case> cases = {
      {{0, 1, 2, 3, 4}, {true, true, true, true, true}},
      {{3}, {true}},
      {{4}, {false}},           // 4 ahead of the installed key
      {{3, 2}, {true, false}},  // never back to an earlier step
      {{2, 4, 1}, {true, true, false}},
      {{1, 1}, {true, true}},  // the same step again (replays are the receive path's business)
  };
  for (const auto& c : cases) {
    KeyRing rx;
    ASSERT_FALSE(rx.InstallRecv(2, tx.generation, tx.key.span()));
    for (size_t i = 0; i < c.opened.size(); i++) {
      SCOPED_TRACE(::testing::Message() << "step " << c.opened[i] << " of case starting " << c.opened[0]);
      Opened o = rx.Open(atStep[c.opened[i]]);
      EXPECT_EQ(o.index, 2);
      // Each ratchet restarts the counter and one frame is sealed per step, so every frame here
      // has counter 0.
      EXPECT_EQ(o.counter, 0u);
      EXPECT_EQ(o.err.ok(), c.ok[i]) << o.err.text();
      if (c.ok[i]) {
        EXPECT_EQ(Bytes(o.plaintext.span().begin(), o.plaintext.span().end()), kOpus);
      } else {
        EXPECT_TRUE(o.err.is(ErrNoMediaKey));
      }
    }
  }
}

TEST(KeyRingTest, RepeatedOrOlderGenerationsAreIgnored) {
  Sender a(1);  // generation 0
  Sender b(1);
  b.rotate();
  b.rotate();
  b.rotate();  // generation 3
  Sender c(1);
  for (int i = 0; i < 5; i++) c.rotate();  // generation 5

  struct Case {
    Sender* first;
    Sender* second;
    Sender* opens;
    Sender* fails;
  };
  Sender b2(1);
  b2.rotate();
  b2.rotate();
  b2.rotate();  // another key of generation 3
  // The rows are: a different key for a generation already held, where the first one stays; an
  // older generation after a newer one, which is ignored; and a jump from 0 to 5, which is taken.
  // A null fails skips the last check.
  const std::vector<Case> cases = {{&b, &b2, &b, &b2}, {&c, &b, &c, &b}, {&a, &c, &c, nullptr}};
  for (const auto& cs : cases) {
    KeyRing rx;
    ASSERT_FALSE(rx.InstallRecv(1, cs.first->generation, cs.first->key.span()));
    ASSERT_FALSE(rx.InstallRecv(1, cs.second->generation, cs.second->key.span()));  // succeeds either way
    Opened o = rx.Open(cs.opens->seal());
    EXPECT_TRUE(o.err.ok()) << o.err.text();
    if (cs.fails) {
      EXPECT_FALSE(rx.Open(cs.fails->seal()).err.ok());
    }
  }
}

TEST(KeyRingTest, PreviousKeyOpensForFiveSecondsOrUntilTheNewOneIsUsed) {
  struct Case {
    std::chrono::milliseconds wait;
    bool newFrameFirst;
    bool oldOpens;
  };
  // The limit is exclusive: at 4999 ms the old key still opens, at 5000 ms it does not. In the
  // last row no time passes, and the new key's first opened frame alone retires the old one.
  const std::vector<Case> cases = {
      {0ms, false, true}, {4999ms, false, true}, {5000ms, false, false}, {6000ms, false, false}, {0ms, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.wait.count() << "ms, new frame first " << c.newFrameFirst);
    Sender tx(7);
    auto clock = std::make_shared<FakeClock>();
    KeyRing rx(clock);
    ASSERT_FALSE(rx.InstallRecv(7, tx.generation, tx.key.span()));
    // Both old frames must be sealed before the rotation, since the sender's ring seals with the
    // new key from then on.
    Bytes oldFrame = tx.seal();
    Bytes oldLater = tx.seal();
    tx.rotate();
    ASSERT_FALSE(rx.InstallRecv(7, tx.generation, tx.key.span()));
    clock->advance(c.wait);
    if (c.newFrameFirst) {
      ASSERT_TRUE(rx.Open(tx.seal()).err.ok());
    }
    // Sweeping in every row also shows that a sweep leaves a previous key alone while its time is
    // still running.
    rx.Sweep();
    Opened o = rx.Open(oldFrame);
    EXPECT_EQ(o.err.ok(), c.oldOpens) << o.err.text();
    if (!c.oldOpens) {
      EXPECT_TRUE(o.err.is(ErrNoMediaKey));
    }
    // The new key opens in every case.
    EXPECT_TRUE(rx.Open(tx.seal()).err.ok());
    // And after the new key has opened a frame the old one never opens again.
    EXPECT_FALSE(rx.Open(oldLater).err.ok());
  }
}

TEST(KeyRingTest, OpenErrors) {
  Sender tx(3);
  KeyRing rx;
  Bytes frame = tx.seal();

  Opened unknown = rx.Open(frame);
  EXPECT_TRUE(unknown.err.is(ErrNoMediaKey));
  EXPECT_EQ(unknown.index, 3);  // the sender is known from the header alone

  // A key of the right length and generation but with other bytes: the ring finds a key for the
  // frame, so the error is a failed decryption and not a missing key.
  SecretBytes wrong = cryptox::RandomSecret(32);
  ASSERT_FALSE(rx.InstallRecv(3, tx.generation, wrong.span()));
  Opened bad = rx.Open(frame);
  EXPECT_TRUE(bad.err.is(sframe::ErrSFrameDecryption));
  EXPECT_EQ(bad.index, 3);
  EXPECT_EQ(bad.counter, 0u);

  Opened malformed = rx.Open(Bytes{0xC0, 1, 2});
  EXPECT_TRUE(malformed.err.is(sframe::ErrSFrameMalformedHeader));

  // A KID of 41 bits is never produced and never opened.
  Bytes wide = sframe::EncodeHeader(kKIDLimit, 0);
  // The padding stands in for ciphertext and tag, so that the frame has a body behind its header.
  wide.resize(wide.size() + 30, 0);
  EXPECT_TRUE(rx.Open(wide).err.is(ErrNoMediaKey));

  // Removing the participant forgets its keys.
  KeyRing rx2;
  ASSERT_FALSE(rx2.InstallRecv(3, tx.generation, tx.key.span()));
  ASSERT_TRUE(rx2.Open(tx.seal()).err.ok());
  rx2.RemovePeer(3);
  EXPECT_TRUE(rx2.Open(tx.seal()).err.is(ErrNoMediaKey));

  // 31 and 33 sit on either side of the only accepted length.
  for (size_t n : {size_t{0}, size_t{16}, size_t{31}, size_t{33}}) {
    auto err = rx2.InstallRecv(3, 1, Bytes(n, 1));
    EXPECT_TRUE(err.is(ErrBadMediaKey));
    EXPECT_EQ(err.text(), "call: media key must be 32 bytes");
  }
}

TEST(KeyRingTest, ClosedRingRefusesEverything) {
  Sender tx(1);
  KeyRing rx;
  ASSERT_FALSE(rx.InstallRecv(1, tx.generation, tx.key.span()));
  Bytes frame = tx.seal();
  tx.ring.Close();
  rx.Close();
  EXPECT_TRUE(tx.ring.RotateSend().error().is(ErrKeyRingClosed));
  EXPECT_TRUE(tx.ring.RatchetSend().is(ErrKeyRingClosed));
  EXPECT_TRUE(tx.ring.Seal(kOpus).error().is(ErrKeyRingClosed));
  // Generation 9 is newer than the installed one, so it would not be passed over as old; the
  // refusal comes from the ring being closed.
  EXPECT_TRUE(rx.InstallRecv(1, 9, tx.key.span()).is(ErrKeyRingClosed));
  Opened o = rx.Open(frame);
  EXPECT_TRUE(o.err.is(ErrKeyRingClosed));
  EXPECT_EQ(o.err.text(), "call: key ring closed");
  // SendGeneration has no error to return, so a closed ring reports that it has no key.
  EXPECT_EQ(tx.ring.SendGeneration().second, false);
}

TEST(ReplayWindowTest, AcceptsEachValueOnceWithinSixtyFourBelowTheHighest) {
  struct Step {
    uint64_t v;
    bool accepted;
  };
  // The window covers the highest value and the 63 below it. With 100 highest, 37 is accepted and
  // 36 refused; after 200 the lowest is 137, after 201 it is 138, and after 1000 it is 937.
  const std::vector<Step> steps = {
      {100, true}, {37, true},   {36, false}, {37, false}, {100, false}, {99, true},  {200, true},  {136, false},
      {137, true}, {137, false}, {201, true}, {138, true}, {1000, true}, {937, true}, {936, false}, {200, false},
  };
  ReplayWindow w;
  for (const auto& s : steps) {
    EXPECT_EQ(w.Accept(s.v), s.accepted) << s.v;
  }

  // A fresh window must not count 0 as already seen, and the largest possible jump must still
  // leave older values refused.
  ReplayWindow first;
  EXPECT_TRUE(first.Accept(0));  // zero is a value like any other
  EXPECT_FALSE(first.Accept(0));
  EXPECT_TRUE(first.Accept(UINT64_MAX));
  EXPECT_FALSE(first.Accept(0));
}

}  // namespace
}  // namespace quorl::call
