#pragma once
// The mixer of a call's remote participants: one small jitter buffer per participant (by media index), mixed
// into one playout stream. Receive threads push decoded frames; the playout thread pulls the mix.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "core/base/thread_annotations.h"

namespace quorl::audio {

inline constexpr size_t kFrameSamples = 960;  // 20 ms at 48 kHz, mono
inline constexpr int kSampleRate = 48000;

class Mixer {
 public:
  // Frames a participant may have waiting; older ones are dropped beyond this.
  static constexpr size_t kMaxBuffered = 10;
  // Frames a participant must have waiting before it is heard (again): 60 ms.
  static constexpr size_t kStartDepth = 3;
  // Pulls without a push after which a participant is forgotten: about one second of playout.
  static constexpr int kMaxIdlePulls = 50;

  Mixer() = default;
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // Buffers a copy of one decoded frame of participant `index`; `order` orders that participant's frames.
  // Late frames (at or before the last one played) and duplicates are dropped.
  void Push(uint8_t index, uint64_t order, std::span<const int16_t> pcm);
  // Fills `out` with the sum of one frame from every participant that plays, clamped to 16 bits (silence when
  // none does), and returns how many participants contributed.
  int Pull(std::span<int16_t> out);
  // Forgets a participant and its buffered frames.
  void Remove(uint8_t index);

 private:
  struct JitterFrame {
    uint64_t ctr = 0;
    std::vector<int16_t> pcm;
  };
  struct Source {
    std::vector<JitterFrame> frames;  // ascending by ctr
    bool playing = false;
    bool hasLast = false;
    uint64_t last = 0;
    int idle = 0;
  };

  base::Mutex mu_;
  std::map<uint8_t, Source> srcs_ GUARDED_BY(mu_);
  std::vector<int32_t> acc_ GUARDED_BY(mu_);  // reused by every pull
};

inline std::unique_ptr<Mixer> NewMixer() { return std::make_unique<Mixer>(); }

// Cuts captured samples into whole frames. Used by one thread.
class Framer {
 public:
  // Storage kept for a partial frame is trimmed back once it exceeds this many samples.
  static constexpr size_t kMaxSpareSamples = 4 * kFrameSamples;

  // Appends the samples and hands every whole frame to `emit`, oldest first. The span is valid only during the
  // call.
  template <class Emit>
  void Write(std::span<const int16_t> samples, Emit&& emit) {
    buf_.insert(buf_.end(), samples.begin(), samples.end());
    size_t off = 0;
    while (buf_.size() - off >= kFrameSamples) {
      emit(std::span<const int16_t>(buf_.data() + off, kFrameSamples));
      off += kFrameSamples;
    }
    compact(off);
  }

  // Samples waiting for the rest of their frame.
  size_t pending() const { return buf_.size(); }
  size_t reserved() const { return buf_.capacity(); }

 private:
  void compact(size_t consumed);
  std::vector<int16_t> buf_;
};

}  // namespace quorl::audio
