#pragma once
// Acoustic echo cancellation for calls: removes what the speaker played (the far end) from what the
// microphone captured (the near end), then runs SpeexDSP's pre-processor (noise suppression and residual echo
// suppression) on the result. One 960-sample frame at a time. An inert canceller (SpeexDSP could not set up,
// or closed) passes the captured samples through unchanged.

#include <cstdint>
#include <memory>
#include <span>

#include "core/base/thread_annotations.h"

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace quorl::audio {

class EchoCanceller {
 public:
  static constexpr int kFilterLength = 4800;  // 100 ms of echo tail

  // Never fails: without SpeexDSP states the canceller is inert.
  EchoCanceller();
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // With both states and whole frames (`near` and `far` exactly 960 samples, `out` at least 960): cancels the
  // echo of `far` in `near` into `out` and runs the pre-processor on it. Otherwise copies as many samples of
  // `near` into `out` as both hold.
  void Process(std::span<const int16_t> near, std::span<const int16_t> far, std::span<int16_t> out);
  // Destroys both states; later Process calls copy. A second Close does nothing.
  void Close();

  bool inert() const;

 private:
  mutable base::Mutex mu_;
  SpeexEchoState_* echo_ GUARDED_BY(mu_) = nullptr;
  SpeexPreprocessState_* pp_ GUARDED_BY(mu_) = nullptr;
};

inline std::unique_ptr<EchoCanceller> NewEchoCanceller() { return std::make_unique<EchoCanceller>(); }

}  // namespace quorl::audio
