// The voice-note container and the attachment opener, as every received voice note and attachment meets them:
// decoding any bytes either fails cleanly or gives samples within the length limit, and opening any
// bytes as a sealed blob under a fixed key fails cleanly unless they were sealed with it. The waveform of the
// bytes taken as samples is always 64 bars.
#include <cstdlib>

#include "core/attach/attach.h"
#include "core/voice/voice.h"

using namespace quorl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto pcm = voice::Decode(in);
  if (pcm && pcm->size() > voice::kMaxDecodedSamples) std::abort();
  if (!pcm && !pcm.error().is(voice::ErrInvalidData) && pcm.error().text().rfind("new opus", 0) != 0) std::abort();
  if (voice::Waveform(voice::FromBytes(in)).size() != voice::kWaveformBars) std::abort();

  static const base::Bytes key(attach::kKeySize, 0x5a);
  auto opened = attach::Decrypt(key, in);
  if (!opened && !opened.error().is(cryptox::ErrDecryptionFailed)) std::abort();
  return 0;
}
