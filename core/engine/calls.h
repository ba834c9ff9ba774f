#pragma once
// What the engine keeps for the calls layer. Calls are not built yet: the registry stays empty and the hooks in
// calls_hooks.cpp give their idle answers, so the calls layer fills them in without reshaping the engine.

#include <map>
#include <memory>
#include <string>

#include "api/v1/api.pb.h"
#include "core/base/error.h"

namespace quorl::engine {

// One registered call, as the rest of the engine reads it.
struct CallEntry {
  std::string ConvID;
  api::v1::CallState State = api::v1::CallState{};
  bool Joined = false;
};

// The registry of calls; engine thread only.
class CallRuntime {
 public:
  std::map<std::string, CallEntry> calls;
};

// A short name of an error's kind for logs: the wire code's name for a server error, "network" for network,
// deadline and cancellation errors, "other" otherwise.
std::string errKind(const base::Error& err);

}  // namespace quorl::engine
