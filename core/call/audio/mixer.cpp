/*
 * Push sorts each participant's frames into its own queue, and Pull takes at most one frame from
 * each playing queue and sums them. The order number of the last frame played links the two: Push
 * drops what is not newer. Framer works separately and releases storage that captured samples no
 * longer need.
 */
#include "core/call/audio/mixer.h"

#include <algorithm>
#include <limits>

namespace quorl::audio {

void Mixer::Push(uint8_t index, uint64_t order, std::span<const int16_t> pcm) {
  base::MutexLock lock(mu_);
  Source& s = srcs_[index];
  s.idle = 0;  // every arriving frame keeps its source alive, also one dropped below
  // `hasLast` lets a first frame with order 0 in, which `last` = 0 alone would reject.
  if (s.hasLast && order <= s.last) return;
  auto at = std::lower_bound(s.frames.begin(), s.frames.end(), order,
                             [](const JitterFrame& f, uint64_t v) { return f.ctr < v; });
  if (at != s.frames.end() && at->ctr == order) return;
  s.frames.insert(at, JitterFrame{order, std::vector<int16_t>(pcm.begin(), pcm.end())});
  if (s.frames.size() > kMaxBuffered) {
    // The lowest orders go first; with 10 waiting, a new frame older than all of them is itself
    // dropped.
    s.frames.erase(s.frames.begin(), s.frames.begin() + static_cast<ptrdiff_t>(s.frames.size() - kMaxBuffered));
  }
}

int Mixer::Pull(std::span<int16_t> out) {
  base::MutexLock lock(mu_);
  acc_.assign(out.size(), 0);
  int contributed = 0;
  for (auto it = srcs_.begin(); it != srcs_.end();) {
    Source& s = it->second;
    // Counts this pull: after a push, 50 pulls keep the source and the 51st erases it, along with
    // `last`.
    if (++s.idle > kMaxIdlePulls) {
      it = srcs_.erase(it);
      continue;
    }
    if (!s.playing && s.frames.size() >= kStartDepth) s.playing = true;
    if (s.playing) {
      if (s.frames.empty()) {
        s.playing = false;  // buffer up again before it is heard
      } else {
        JitterFrame& f = s.frames.front();
        const size_t n = std::min(f.pcm.size(), acc_.size());
        for (size_t i = 0; i < n; i++) acc_[i] += f.pcm[i];
        s.last = f.ctr;
        s.hasLast = true;
        s.frames.erase(s.frames.begin());
        contributed++;
      }
    }
    ++it;
  }
  // Clamped only after summing in 32 bits: 30000 + 10000 - 20000 gives 20000, not a clipped value.
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = static_cast<int16_t>(
        std::clamp<int32_t>(acc_[i], std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
  }
  return contributed;
}

void Mixer::Remove(uint8_t index) {
  base::MutexLock lock(mu_);
  srcs_.erase(index);
}

void Framer::compact(size_t consumed) {
  if (consumed == buf_.size()) {
    std::vector<int16_t>().swap(buf_);  // nothing left: release the storage
    return;
  }
  if (consumed > 0) buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(consumed));
  if (buf_.capacity() > kMaxSpareSamples) buf_.shrink_to_fit();
}

}  // namespace quorl::audio
