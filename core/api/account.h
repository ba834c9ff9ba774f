#pragma once
// The unlocked account of a Core: its open database and what runs on it. Guarded by the command lock.

#include <optional>
#include <string>

#include "core/api/core.h"
#include "core/store/store.h"

namespace quorl::api {

// Starting an account needs the messaging engine: its loader of the own account record, the engine itself
// and the server session it runs on. Until it is part of the library, a start fails with this error and
// nothing is left running.
inline constexpr base::Sentinel ErrEngineUnavailable{"api: messaging engine unavailable"};

struct Core::Account {
  std::optional<store::Store> st;
  std::string self;  // the own username

  const std::string& username() const { return self; }
};

}  // namespace quorl::api
