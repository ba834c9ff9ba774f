#pragma once
// The unlocked account of a Core: its open database, the messaging engine and the server session, each of
// the two running on a thread of its own. Guarded by the command lock.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/api/core.h"
#include "core/base/context.h"
#include "core/engine/engine.h"
#include "core/store/store.h"
#include "core/transport/session.h"

namespace quorl::api {

struct Core::Account {
  // Declared first, so it goes last: the engine reads it until its thread has ended.
  std::optional<store::Store> st;
  std::shared_ptr<transport::Session> sess;
  std::unique_ptr<engine::Engine> eng;
  std::string username;     // of the own account
  uint32_t kdfVersion = 0;  // the key-derivation profile the account identity was made with
  // Shared by the engine's and the session's threads; cancelled at stop.
  base::Context ctx = base::Context::background().withCancel();
  std::thread engineThread;
  std::thread sessionThread;
};

}  // namespace quorl::api
