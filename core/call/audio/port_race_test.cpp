// The audio port under a race: the host's capture and playout threads push and pull without pause while
// calls start and end, each end detaching the call's media and closing it. Built and run under
// ThreadSanitizer by scripts/tsan as well as in the ordinary suite.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/call/audio/mixer.h"
#include "core/call/audio/port.h"

namespace quorl::audio {
namespace {

// A call's media as the port sees it: a capture buffer, a playout frame from a mixer fed by a receive thread,
// and a close after which both audio paths stay harmless.
class CallMedia : public Endpoint {
 public:
  static constexpr size_t kMaxBuffered = 9600;

  void Push(std::span<const int16_t> samples) override {
    std::lock_guard lock(inMu_);
    if (closed_) return;
    in_.insert(in_.end(), samples.begin(), samples.end());
    if (in_.size() > kMaxBuffered) in_.erase(in_.begin(), in_.end() - kMaxBuffered);
    pushed_ += samples.size();
  }

  size_t Pull(std::span<int16_t> out) override {
    std::lock_guard lock(outMu_);
    size_t done = 0;
    while (done < out.size()) {
      if (play_ == frame_.size()) {
        mixer_.Pull(frame_);
        play_ = 0;
      }
      const size_t n = std::min(frame_.size() - play_, out.size() - done);
      std::copy_n(frame_.begin() + static_cast<ptrdiff_t>(play_), n, out.begin() + static_cast<ptrdiff_t>(done));
      play_ += n;
      done += n;
    }
    return out.size();
  }

  // What a receive loop does with each decoded frame.
  void Receive(uint8_t index, uint64_t order) {
    std::vector<int16_t> pcm(kFrameSamples, static_cast<int16_t>(order));
    mixer_.Push(index, order, pcm);
  }

  void Close() {
    std::lock_guard lock(inMu_);
    closed_ = true;
    std::vector<int16_t>().swap(in_);
    mixer_.Remove(1);
  }

  size_t pushed() {
    std::lock_guard lock(inMu_);
    return pushed_;
  }

 private:
  std::mutex inMu_;
  std::vector<int16_t> in_;
  size_t pushed_ = 0;
  bool closed_ = false;
  std::mutex outMu_;
  std::vector<int16_t> frame_ = std::vector<int16_t>(kFrameSamples);
  size_t play_ = kFrameSamples;
  Mixer mixer_;
};

TEST(PortRaceTest, PushAndPullRaceDetachAndClose) {
  Port port;
  std::atomic<bool> stop{false};
  std::atomic<std::shared_ptr<CallMedia>> current;  // what the receive thread feeds

  std::thread capture([&] {
    std::vector<int16_t> buf(480, 1);
    while (!stop.load()) port.Push(buf);
  });
  std::thread playout([&] {
    std::vector<int16_t> buf(441);  // a device period that is no whole frame
    while (!stop.load()) {
      size_t n = port.Pull(buf);
      ASSERT_TRUE(n == 0 || n == buf.size());
    }
  });
  std::thread receive([&] {
    uint64_t order = 0;
    while (!stop.load()) {
      if (auto media = current.load()) media->Receive(1, ++order);
    }
  });

  for (int call = 0; call < 300; call++) {
    auto media = std::make_shared<CallMedia>();
    current.store(media);
    port.Attach(media);
    std::this_thread::yield();
    // The end of the call: detach first, then close, then let go; a host thread may still hold it.
    port.Detach(media);
    if (call % 2 == 0) port.Detach(media);  // a repeated end changes nothing
    media->Close();
    current.store(nullptr);
  }
  // The last call stays attached while the host keeps going, then the port is left empty.
  auto last = std::make_shared<CallMedia>();
  port.Attach(last);
  for (int i = 0; i < 1000000 && last->pushed() == 0; i++) std::this_thread::yield();
  EXPECT_GT(last->pushed(), 0u);
  stop.store(true);
  capture.join();
  playout.join();
  receive.join();
  port.Detach(last);
  last->Close();

  std::vector<int16_t> out(960, 5);
  EXPECT_EQ(port.Pull(out), 0u);
  EXPECT_EQ(out, std::vector<int16_t>(960, 0));
}

}  // namespace
}  // namespace quorl::audio
