/*
 * Runs each captured frame through two SpeexDSP states, first the echo filter, then the
 * pre-processor linked to it. The constructor leaves both states set or both null, and Close
 * returns to null. One mutex covers processing and closing, so a state is not destroyed while a
 * frame is using it.
 */
#include "core/call/audio/echo.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cstring>

#include "core/call/audio/mixer.h"

namespace quorl::audio {

EchoCanceller::EchoCanceller() {
  echo_ = speex_echo_state_init(static_cast<int>(kFrameSamples), kFilterLength);
  if (!echo_) return;
  int rate = kSampleRate;
  speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  pp_ = speex_preprocess_state_init(static_cast<int>(kFrameSamples), kSampleRate);
  if (!pp_) {
    // Without the pre-processor the filter is given up too, so Process falls back to copying.
    speex_echo_state_destroy(echo_);
    echo_ = nullptr;
    return;
  }
  // The pre-processor also suppresses what echo the filter leaves; all its other settings stay as they are.
  speex_preprocess_ctl(pp_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
}

EchoCanceller::~EchoCanceller() { Close(); }

void EchoCanceller::Process(std::span<const int16_t> near, std::span<const int16_t> far, std::span<int16_t> out) {
  base::MutexLock lock(mu_);
  if (echo_ && pp_ && near.size() == kFrameSamples && far.size() == kFrameSamples && out.size() >= kFrameSamples) {
    speex_echo_cancellation(echo_, near.data(), far.data(), out.data());
    speex_preprocess_run(pp_, out.data());
    return;
  }
  const size_t n = std::min(near.size(), out.size());
  // memmove, since `near` and `out` may overlap; the same start needs no copy.
  if (n > 0 && near.data() != out.data()) std::memmove(out.data(), near.data(), n * sizeof(int16_t));
}

void EchoCanceller::Close() {
  base::MutexLock lock(mu_);
  // The pre-processor goes first because it refers to the echo state.
  if (pp_) speex_preprocess_state_destroy(pp_);
  if (echo_) speex_echo_state_destroy(echo_);
  pp_ = nullptr;
  echo_ = nullptr;
}

bool EchoCanceller::inert() const {
  base::MutexLock lock(mu_);
  return !echo_ || !pp_;
}

}  // namespace quorl::audio
