/*
 * Swaps, loads and clears one atomic reference; each audio call works on its own loaded copy,
 * which keeps the media alive until that call returns.
 */
#include "core/call/audio/port.h"

#include <algorithm>

namespace quorl::audio {

void Port::Attach(std::shared_ptr<Endpoint> media) { cur_.store(std::move(media)); }

void Port::Detach(const std::shared_ptr<Endpoint>& media) {
  // A mismatch overwrites the expected value, so the exchange gets a copy.
  std::shared_ptr<Endpoint> expected = media;
  cur_.compare_exchange_strong(expected, nullptr);
}

void Port::Push(std::span<const int16_t> samples) const {
  if (auto media = cur_.load()) media->Push(samples);
}

size_t Port::Pull(std::span<int16_t> out) const {
  if (auto media = cur_.load()) return media->Pull(out);
  std::fill(out.begin(), out.end(), int16_t{0});
  return 0;
}

}  // namespace quorl::audio
