#pragma once
// Creating the account on the server and adding this device to an existing account, both on a fresh
// connection before any server session runs.

#include <string_view>
#include <vector>

#include "core/engine/engine.h"
#include "core/transport/conn.h"

namespace quorl::engine {

// Challenge, check of the server id, then the signed registration. Errors: the challenge's; "engine: server
// id mismatch: %q"; refusals as the transport's ServerError.
Error RegisterAccount(const Context& ctx, transport::Conn& conn, std::string_view serverId,
                      const identity::Identity& account, const wire::SignedPreKey& spk, const SelfInfo& self,
                      const std::vector<wire::OneTimePreKey>& opks);
// The own signed record and prekeys on an unauthenticated connection. Refusals as ServerError
// (ERR_INVALID_SIGNATURE: the record is not signed by the account's key).
Error AddAccountDevice(const Context& ctx, transport::Conn& conn, const wire::SignedPreKey& spk,
                       const std::vector<wire::OneTimePreKey>& opks, const SelfInfo& self);

}  // namespace quorl::engine
