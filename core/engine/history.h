#pragma once
// The history-synchronisation state (kv "history"): {"status", "cursor", "source", "done", "total"}.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/engine.h"

namespace quorl::engine {

// Where this device stands in taking its history from another own device; stored by name
// (historyStatusName).
enum class HistoryStatus { Done, Pending, Pulling };

// The stored name of a status ("done", "pending" or "pulling"), and the status a stored name stands for: any
// other name is an ErrBadJson error.
std::string_view historyStatusName(HistoryStatus status);
Result<HistoryStatus> historyStatusFromName(std::string_view name);

struct HistoryState {
  HistoryStatus status = HistoryStatus::Done;
  std::string cursor;
  std::string source;
  uint64_t done = 0;
  uint64_t total = 0;
};

Error saveHistory(store::Tx& t, const HistoryState& s);
// A missing entry reads as "done"; a stored one that does not decode is an error.
Result<HistoryState> loadHistory(store::Tx& t);

}  // namespace quorl::engine
