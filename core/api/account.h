#pragma once
// The unlocked account of a Core: its open database and what runs on it. Guarded by the command lock.

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/api/core.h"
#include "core/base/context.h"
#include "core/store/store.h"
#include "core/transport/session.h"

namespace quorl::api {

// Starting an account needs the messaging engine: its loader of the own account record, the engine itself
// and the server session it runs on. Until it is part of the library, a start fails with this error and
// nothing is left running.
inline constexpr base::Sentinel ErrEngineUnavailable{"api: messaging engine unavailable"};

struct Core::Account {
  std::optional<store::Store> st;
  std::shared_ptr<transport::Session> sess;
  std::string username;    // of the own account
  base::SecretBytes key;   // the device's signing private key, overwritten at stop
  base::Context ctx;       // shared by the engine's and the session's threads; cancelled at stop
  std::vector<std::thread> threads;
};

}  // namespace quorl::api
