/*
 * Tests the port with a fake media that plays one constant level, so the samples pulled show which
 * media answered and zeros show that none did. The last test runs a host thread against rapid
 * attaching and detaching, where each pull must be served by a whole media or by none.
 */
#include "core/call/audio/port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quorl::audio {
namespace {

// A media that plays a constant and counts what it was given.
class FakeMedia : public Endpoint {
 public:
  explicit FakeMedia(int16_t level) : level_(level) {}
  void Push(std::span<const int16_t> samples) override { pushed += samples.size(); }
  size_t Pull(std::span<int16_t> out) override {
    std::fill(out.begin(), out.end(), level_);
    return out.size();
  }
  std::atomic<size_t> pushed{0};

 private:
  int16_t level_;
};

TEST(PortTest, WithoutCallPullIsSilenceAndPushIsDropped) {
  Port port;
  // Starts as 7, so the zeros checked below must have been written by Pull.
  std::vector<int16_t> out(960, 7);
  EXPECT_EQ(port.Pull(out), 0u);
  EXPECT_EQ(out, std::vector<int16_t>(960, 0));
  std::vector<int16_t> in(960, 1);
  port.Push(in);  // nothing to reach, nothing fails
}

TEST(PortTest, AttachedMediaGetsPushesAndServesPulls) {
  Port port;
  auto media = std::make_shared<FakeMedia>(5);
  port.Attach(media);
  std::vector<int16_t> in(480, 1);
  port.Push(in);
  EXPECT_EQ(media->pushed, 480u);
  std::vector<int16_t> out(960);
  EXPECT_EQ(port.Pull(out), 960u);
  EXPECT_EQ(out, std::vector<int16_t>(960, 5));

  port.Detach(media);
  EXPECT_EQ(port.Pull(out), 0u);
  EXPECT_EQ(out, std::vector<int16_t>(960, 0));
}

TEST(PortTest, DetachOfAnOlderMediaLeavesTheNewerOne) {
  Port port;
  auto older = std::make_shared<FakeMedia>(1);
  auto newer = std::make_shared<FakeMedia>(2);
  port.Attach(older);
  port.Attach(newer);
  // The newer media is current by now and must keep answering with 2.
  port.Detach(older);
  std::vector<int16_t> out(4);
  EXPECT_EQ(port.Pull(out), 4u);
  EXPECT_EQ(out, std::vector<int16_t>(4, 2));
}

TEST(PortTest, AudioRacingTheEndOfACallNeverFails) {
  Port port;
  std::atomic<bool> stop{false};
  std::thread host([&] {
    std::vector<int16_t> buf(960);
    while (!stop) {
      port.Push(buf);
      size_t n = port.Pull(buf);
      // 0 means no media was attached at the load, the full length means one was.
      ASSERT_TRUE(n == 0 || n == buf.size());
    }
  });
  for (int i = 0; i < 2000; i++) {
    auto media = std::make_shared<FakeMedia>(static_cast<int16_t>(i));
    port.Attach(media);
    // The local reference goes at the end of each round, so the host thread may be the last owner
    // of a media it is still using.
    port.Detach(media);
  }
  stop = true;
  host.join();
}

}  // namespace
}  // namespace quorl::audio
