/*
 * Checks a mixer that buffers numbered frames per source and a framer that cuts a sample stream
 * into whole frames. The mixer's rules are written as scripts of pushes and pulls, each replayed
 * on a fresh mixer, because what a pull returns depends on the history before it. In many scripts
 * a frame's samples equal its order number, so the value heard tells which frame played; rising
 * samples are used where the position within a frame or stream matters.
 */
#include "core/call/audio/mixer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace quorl::audio {
namespace {

// One step of a mixer script: a push of a constant frame, or a pull with what it must give.
struct Step {
  // The kind decides which fields run reads: a push takes index, order and value, a pull value and
  // contributed, kPulls contributed alone.
  enum Kind { kPush, kPull, kPulls } kind;
  uint8_t index = 0;
  uint64_t order = 0;
  int16_t value = 0;    // push: every sample; pull: the expected first sample
  int contributed = 0;  // pull: sources heard; pulls: how many pulls
};
Step push(uint8_t index, uint64_t order, int16_t value) { return {Step::kPush, index, order, value, 0}; }
Step pull(int contributed, int16_t value) { return {Step::kPull, 0, 0, value, contributed}; }
Step pullsWithout(int n) { return {Step::kPulls, 0, 0, 0, n}; }  // n pulls, whatever they give

void run(const std::vector<Step>& steps) {
  Mixer m;
  std::vector<int16_t> out(kFrameSamples);
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i);
    switch (s.kind) {
      case Step::kPush:
        m.Push(s.index, s.order, std::vector<int16_t>(kFrameSamples, s.value));
        break;
      case Step::kPull:
        // A failed assertion leaves run at once, since the later steps build on the state this one
        // should have left; the next script still runs.
        ASSERT_EQ(m.Pull(out), s.contributed);
        ASSERT_EQ(out.front(), s.value);
        ASSERT_EQ(out.back(), s.value);
        break;
      case Step::kPulls:
        for (int k = 0; k < s.contributed; k++) m.Pull(out);
        break;
    }
  }
}

// Three buffered frames start a source, ten is the most it keeps, and it outlasts fifty pulls
// without a push but not fifty-one. The value 99 marks copies that must lose: frame 6 has been
// played and 8 is already buffered, so the last sound is the first 8. Two sources at 20000 add to
// 40000, which clamps to 32767.
TEST(MixerTest, Scripts) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In the last script the late frame 1 restarts the quiet count between two runs of forty pulls.
  // Had the source been forgotten, frames 2 to 4 would start a new one and play; instead they are
  // refused as older than the played 7, and the pull hears nothing.
  const std::vector<Case> cases = {
      {"reordered frames play in order once three are buffered",
       {push(1, 5, 5), pull(0, 0), push(1, 3, 3), pull(0, 0), push(1, 4, 4), pull(1, 3), pull(1, 4), pull(1, 5)}},
      {"a drained source stops and buffers three frames again",
       {push(1, 1, 1), push(1, 2, 2), push(1, 3, 3), pull(1, 1), pull(1, 2), pull(1, 3), pull(0, 0), push(1, 4, 4),
        pull(0, 0), push(1, 5, 5), pull(0, 0), push(1, 6, 6), pull(1, 4)}},
      {"late and repeated frames are dropped",
       {push(1, 6, 6), push(1, 7, 7), push(1, 8, 8), pull(1, 6), pull(1, 7), push(1, 6, 99), push(1, 8, 99), pull(1, 8),
        pull(0, 0)}},
      {"eleven frames without a pull keep the ten newest",
       {push(1, 1, 1), push(1, 2, 2), push(1, 3, 3), push(1, 4, 4), push(1, 5, 5), push(1, 6, 6), push(1, 7, 7),
        push(1, 8, 8), push(1, 9, 9), push(1, 10, 10), push(1, 11, 11), pull(1, 2), pullsWithout(8), pull(1, 11),
        pull(0, 0)}},
      {"an eleventh frame older than all ten is the one dropped",
       {push(1, 2, 2), push(1, 3, 3), push(1, 4, 4), push(1, 5, 5), push(1, 6, 6), push(1, 7, 7), push(1, 8, 8),
        push(1, 9, 9), push(1, 10, 10), push(1, 11, 11), push(1, 1, 1), pull(1, 2)}},
      {"two loud sources clamp high",
       {push(1, 1, 20000), push(1, 2, 20000), push(1, 3, 20000), push(2, 1, 20000), push(2, 2, 20000),
        push(2, 3, 20000), pull(2, 32767)}},
      {"two loud sources clamp low",
       {push(1, 1, -20000), push(1, 2, -20000), push(1, 3, -20000), push(2, 1, -20000), push(2, 2, -20000),
        push(2, 3, -20000), pull(2, -32768)}},
      {"sources add up",
       {push(1, 1, 100), push(1, 2, 100), push(1, 3, 100), push(2, 9, -30), push(2, 10, -30), push(2, 11, -30),
        pull(2, 70), push(3, 1, 5), pull(2, 70)}},
      {"a quiet source survives fifty pulls",
       {push(1, 1, 1), pullsWithout(50), push(1, 2, 2), push(1, 3, 3), pull(1, 1)}},
      {"a quiet source is gone on the fifty-first pull",
       {push(1, 1, 1), pullsWithout(51), push(1, 2, 2), push(1, 3, 3), pull(0, 0), push(1, 4, 4), pull(1, 2)}},
      {"one push in between keeps a source",
       {push(1, 1, 1), pullsWithout(30), push(1, 2, 2), pullsWithout(30), push(1, 3, 3), pull(1, 1)}},
      {"a late frame still keeps its source alive",
       {push(1, 5, 5), push(1, 6, 6), push(1, 7, 7), pull(1, 5), pull(1, 6), pull(1, 7), pullsWithout(40),
        push(1, 1, 1), pullsWithout(40), push(1, 2, 2), push(1, 3, 3), push(1, 4, 4), pull(0, 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.steps);
  }
}

TEST(MixerTest, ShortPullConsumesAWholeFrame) {
  Mixer m;
  for (uint64_t order = 1; order <= 3; order++) {
    std::vector<int16_t> frame(kFrameSamples);
    // Frame 1 holds 1000 to 1959, frame 2 starts at 2000 and frame 3 at 3000, so a sample names
    // both its frame and its place in it.
    std::iota(frame.begin(), frame.end(), static_cast<int16_t>(order * 1000));
    m.Push(4, order, frame);
  }
  std::vector<int16_t> half(480);
  EXPECT_EQ(m.Pull(half), 1);
  EXPECT_EQ(half.front(), 1000);
  EXPECT_EQ(half.back(), 1479);
  EXPECT_EQ(m.Pull(half), 1);
  EXPECT_EQ(half.front(), 2000);  // the rest of frame 1 is gone

  // A longer pull adds the frame at its start and silence after it.
  std::vector<int16_t> longer(kFrameSamples + 40, 7);
  // The buffer starts out full of 7, so the zeros after sample 3959 prove that the tail is
  // written.
  EXPECT_EQ(m.Pull(longer), 1);
  EXPECT_EQ(longer[0], 3000);
  EXPECT_EQ(longer[kFrameSamples - 1], 3959);
  EXPECT_EQ(longer[kFrameSamples], 0);
  EXPECT_EQ(longer.back(), 0);
}

TEST(MixerTest, RemoveDropsTheSourceAndItsFrames) {
  Mixer m;
  std::vector<int16_t> frame(kFrameSamples, 3);
  for (uint64_t order = 1; order <= 3; order++) {
    m.Push(1, order, frame);
    m.Push(2, order, frame);
  }
  // Both sources have the three frames they need to play; with source 1 still there the pull would
  // return 2 and a sample of 6.
  m.Remove(1);
  std::vector<int16_t> out(kFrameSamples);
  EXPECT_EQ(m.Pull(out), 1);
  EXPECT_EQ(out[0], 3);
  m.Remove(9);  // unknown: nothing happens
}

TEST(FramerTest, CutsWholeFramesInOrder) {
  struct Case {
    std::vector<size_t> writes;
    // Running totals, not frames per write: four writes of 500 give 0, 1, 1, 2, and 2000 - 2 * 960
    // leaves 80 pending.
    std::vector<size_t> framesAfterEach;
    size_t pending;
  };
  const std::vector<Case> cases = {
      {{959, 1}, {0, 1}, 0},        {{960}, {1}, 0}, {{10000}, {10}, 400}, {{500, 500, 500, 500}, {0, 1, 1, 2}, 80},
      {{0, 1919, 2}, {0, 1, 2}, 1},
  };
  for (const auto& c : cases) {
    Framer f;
    int16_t next = 0;  // samples count up, so each frame's content shows its place in the stream
    int16_t expect = 0;
    size_t frames = 0;
    for (size_t i = 0; i < c.writes.size(); i++) {
      std::vector<int16_t> in(c.writes[i]);
      for (auto& s : in) s = next++;
      f.Write(in, [&](std::span<const int16_t> frame) {
        ASSERT_EQ(frame.size(), kFrameSamples);
        for (int16_t s : frame) ASSERT_EQ(s, expect++);
        frames++;
      });
      EXPECT_EQ(frames, c.framesAfterEach[i]) << "write " << i;
    }
    EXPECT_EQ(f.pending(), c.pending);
    // Spare room may be kept up to a fixed limit, but with nothing pending none may remain.
    EXPECT_LE(f.reserved(), std::max(c.pending, Framer::kMaxSpareSamples));
    if (c.pending == 0) {
      EXPECT_EQ(f.reserved(), 0u);
    }
  }
}

}  // namespace
}  // namespace quorl::audio
