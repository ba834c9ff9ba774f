// Arbitrary bytes to the RTP header reader: what it accepts must lie inside the packet, with the padding the
// last byte counts left out of the payload.
#include <cstdlib>
#include <span>

#include "core/call/rtc/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> packet(data, size);
  auto h = quorl::rtc::ParseRtp(packet);
  if (!h) return 0;
  if (h->size < quorl::rtc::kRtpFixedHeaderSize || h->size > size || h->payloadSize > size - h->size) std::abort();
  const size_t padding = size - h->size - h->payloadSize;
  const bool padded = data[0] & 0x20;
  if (padded ? padding != data[size - 1] || padding == 0 : padding != 0) std::abort();
  return 0;
}
