#pragma once
// The history-synchronisation state (kv "history"): {"status", "cursor", "source", "done", "total"}.

#include <cstdint>
#include <string>

#include "core/engine/engine.h"

namespace quorl::engine {

struct HistoryState {
  std::string status = "done";  // "done", "pending" or "pulling"
  std::string cursor;
  std::string source;
  uint64_t done = 0;
  uint64_t total = 0;
};

Error saveHistory(store::Tx& t, const HistoryState& s);
// A missing entry reads as "done"; a stored one that does not decode is an error.
Result<HistoryState> loadHistory(store::Tx& t);

}  // namespace quorl::engine
