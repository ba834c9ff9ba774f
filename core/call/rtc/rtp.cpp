#include "core/call/rtc/rtp.h"

#include "core/base/bigendian.h"

namespace quorl::rtc {

namespace {

base::Error malformed(const char* part) { return base::Error(base::ErrInvalidArgument).wrap(part); }

}  // namespace

base::Result<RtpHeader> ParseRtp(std::span<const uint8_t> p) {
  if (p.size() < kRtpFixedHeaderSize || (p[0] >> 6) != 2) return malformed("rtc: rtp header");
  const bool padded = p[0] & 0x20;
  const bool extended = p[0] & 0x10;
  const size_t csrcCount = p[0] & 0x0f;
  RtpHeader h;
  h.marker = p[1] & 0x80;
  h.payloadType = p[1] & 0x7f;
  h.seq = base::getBigEndian16(&p[2]);
  h.ts = base::getBigEndian32(&p[4]);
  h.ssrc = base::getBigEndian32(&p[8]);

  // Every step compares what is left with what is claimed, so no length can wrap around.
  size_t off = kRtpFixedHeaderSize;
  if (p.size() - off < 4 * csrcCount) return malformed("rtc: rtp csrc list");
  off += 4 * csrcCount;
  if (extended) {
    if (p.size() - off < 4) return malformed("rtc: rtp extension");
    const size_t words = base::getBigEndian16(&p[off + 2]);
    if ((p.size() - off - 4) / 4 < words) return malformed("rtc: rtp extension");
    off += 4 + 4 * words;
  }
  size_t end = p.size();
  if (padded) {
    // The last byte counts the padding, itself included, so it is at least 1 and lies after the header.
    const size_t pad = p[end - 1];
    if (pad == 0 || pad > end - off) return malformed("rtc: rtp padding");
    end -= pad;
  }
  h.size = off;
  h.payloadSize = end - off;
  return h;
}

}  // namespace quorl::rtc
