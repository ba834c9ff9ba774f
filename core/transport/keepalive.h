#pragma once
// TCP keepalive on the client socket. The client sends no pings and reads without a deadline, so without it a
// connection whose peer vanished (half-open) would look connected for ever; the probes are invisible to the
// protocol and end such a connection after about a minute.

#include "core/base/error.h"

namespace quorl::transport {

inline constexpr int kKeepaliveIdleSeconds = 30;
inline constexpr int kKeepaliveIntervalSeconds = 10;
inline constexpr int kKeepaliveProbes = 3;

base::Error enableKeepalive(int fd);

}  // namespace quorl::transport
