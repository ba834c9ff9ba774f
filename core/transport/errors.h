#pragma once
// The transport's fixed conditions. Callers test these, never the texts.

#include "core/base/error.h"

namespace quorl::transport {

inline constexpr base::Sentinel ErrNetwork{"transport: network error"};
inline constexpr base::Sentinel ErrServerIdentityChanged{"transport: server identity changed"};
inline constexpr base::Sentinel ErrInvalidServerAddress{"transport: invalid server address"};
// The identity of a connection that ended; its value comes from connectionClosed(), which also tests as
// ErrNetwork.
inline constexpr base::Sentinel ErrConnectionClosed{"transport: network error: connection closed"};

// "transport: network error: connection closed", testing as both ErrNetwork and ErrConnectionClosed.
const base::Error& connectionClosed();

}  // namespace quorl::transport
