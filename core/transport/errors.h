#pragma once
// The transport's fixed conditions. Callers test these, never the texts.

#include "core/base/error.h"

namespace quorl::transport {

inline constexpr base::Sentinel ErrNetwork{"transport: network error"};
inline constexpr base::Sentinel ErrServerIdentityChanged{"transport: server identity changed"};
inline constexpr base::Sentinel ErrInvalidServerAddress{"transport: invalid server address"};
// The server refused the log-in because the time in the proof is too far from its own clock: this computer's
// clock is wrong, and every attempt fails the same way until it is set right.
inline constexpr base::Sentinel ErrClockSkew{"transport: clock too far from the server's"};
// The identity of a connection that ended; its value comes from connectionClosed(), which also tests as
// ErrNetwork.
inline constexpr base::Sentinel ErrConnectionClosed{"transport: network error: connection closed"};

// "transport: network error: connection closed", testing as both ErrNetwork and ErrConnectionClosed.
const base::Error& connectionClosed();

}  // namespace quorl::transport
