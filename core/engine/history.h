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

// Room for the fields of one message besides its body and extra data, when a chunk's size is counted.
inline constexpr size_t kHistoryMessageOverhead = 256;
// About how many bytes of bodies and extra data one chunk holds; a single message goes alone, whatever its size.
inline constexpr size_t kHistoryChunkBytes = 262144;

// The position after one message: its send time in decimal, a colon and its id.
std::string cursorOf(int64_t sentTs, std::string_view msgId);
// A cursor's time and id; an empty or malformed cursor gives time -1 and no id (from the oldest message on).
std::pair<int64_t, std::string> parseCursor(std::string_view cursor);
// The device to pull from: the most messages, then the newest, then the smallest device id.
std::optional<std::string> bestOffer(const std::map<std::string, content::HistoryOffer>& offers);

Error saveHistory(store::Tx& t, const HistoryState& s);
// A missing entry reads as "done"; a stored one that does not decode is an error.
Result<HistoryState> loadHistory(store::Tx& t);

}  // namespace quorl::engine
