#pragma once
// The reader of one RTP packet's header: the fixed 12 bytes, the CSRC list, an optional header extension and
// the padding at the end, each checked against the packet's length. Packets come from the network, so nothing
// the header claims is trusted beyond the bytes that are there.
//
// Example:
//   auto h = ParseRtp(packet);
//   if (!h) return;  // ErrInvalidArgument
//   auto payload = packet.subspan(h->size, h->payloadSize);  // padding left out

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/error.h"

namespace quorl::rtc {

inline constexpr size_t kRtpFixedHeaderSize = 12;

struct RtpHeader {
  uint8_t payloadType = 0;
  bool marker = false;
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0;
  size_t size = 0;         // header length (CSRC list and extension included): the payload starts here
  size_t payloadSize = 0;  // payload length, the padding at the end left out
};

// ErrInvalidArgument for a packet that is not RTP version 2 or is shorter than its header, extension or
// padding say.
base::Result<RtpHeader> ParseRtp(std::span<const uint8_t> packet);

}  // namespace quorl::rtc
