#pragma once
// TCP keepalive and a user timeout on the client socket. Keepalive probes end a connection whose peer vanished
// (half-open) while nothing is being sent; the user timeout ends it when data the client sent stays
// unacknowledged, or cannot be sent into a zero window, for that long. Both are invisible to the protocol. A
// server whose host still acknowledges but whose process no longer answers is noticed by the connection's own
// pings (conn.h).

#include "core/base/error.h"

namespace quorl::transport {

inline constexpr int kKeepaliveIdleSeconds = 30;
inline constexpr int kKeepaliveIntervalSeconds = 10;
inline constexpr int kKeepaliveProbes = 3;
inline constexpr int kUserTimeoutMillis = 30'000;

base::Error enableKeepalive(int fd);

}  // namespace quorl::transport
