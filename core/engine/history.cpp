// The history-synchronisation state kept in kv "history". The synchronisation itself (requests, offers, pulls
// and chunks between own devices) comes later; its entry points below do nothing yet.

#include "core/engine/engine.h"
#include "core/engine/history.h"
#include "core/engine/internal.h"

namespace quorl::engine {

using base::errorf;

namespace {
constexpr std::string_view kHistoryKey = "history";

// The one mapping between a status and its stored name.
constexpr std::pair<HistoryStatus, std::string_view> kHistoryStatusNames[] = {
    {HistoryStatus::Done, "done"},
    {HistoryStatus::Pending, "pending"},
    {HistoryStatus::Pulling, "pulling"},
};
}  // namespace

std::string_view historyStatusName(HistoryStatus status) {
  for (const auto& [s, name] : kHistoryStatusNames) {
    if (s == status) return name;
  }
  return "unknown";
}

Result<HistoryStatus> historyStatusFromName(std::string_view name) {
  for (const auto& [s, n] : kHistoryStatusNames) {
    if (n == name) return s;
  }
  return errorf("%w: unknown history status %q", Error(base::ErrBadJson), name);
}

Error saveHistory(store::Tx& t, const HistoryState& s) {
  base::Json j = base::Json::object();
  j["status"] = historyStatusName(s.status);
  j["cursor"] = s.cursor;
  j["source"] = s.source;
  j["done"] = s.done;
  j["total"] = s.total;
  auto text = base::dumpJson(j);
  if (!text) return text.error();
  return t.putKV(kHistoryKey, bytes(*text));
}

Result<HistoryState> loadHistory(store::Tx& t) {
  HistoryState s;
  auto raw = t.getKV(kHistoryKey);
  if (!raw) return raw.error().is(store::ErrNotFound) ? Result<HistoryState>(s) : raw.error();
  auto j = base::parseJson(raw->view());
  if (!j) return j.error();
  auto status = base::jsonString(*j, "status");
  if (!status) return status.error();
  auto known = historyStatusFromName(*status);
  if (!known) return known.error();
  s.status = *known;
  for (auto [key, field] : {std::pair{"cursor", &s.cursor}, {"source", &s.source}}) {
    auto v = base::jsonString(*j, key);
    if (!v) return v.error();
    *field = std::move(*v);
  }
  for (auto [key, field] : {std::pair{"done", &s.done}, {"total", &s.total}}) {
    auto it = j->find(key);
    if (it == j->end() || !it->is_number_unsigned()) return errorf("%w: %s", Error(base::ErrBadJson), key);
    *field = it->get<uint64_t>();
  }
  return s;
}

Error InitHistory(store::Tx& tx, bool registering) {
  HistoryState s;
  s.status = registering ? HistoryStatus::Done : HistoryStatus::Pending;
  return saveHistory(tx, s);
}

void Engine::historyOnConnected(const Context&) {}
void Engine::historyOnDeviceOnline(const Context&) {}
Error Engine::applyHistory(store::Tx&, const wire::Envelope& env, const content::HistoryCtrl&, Effects&) {
  skipUnsupported(env, "history");
  return Error();
}

}  // namespace quorl::engine
