// The call commands, run as engine jobs.

#include "core/engine/calls.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"

namespace quorl::engine {

using base::errorf;

namespace {
Error notYet() { return errorf("%w: calls are not available yet", Error(base::ErrBadState)); }
}  // namespace

Result<apipb::CallInfo> Engine::StartCall(const Context&, std::string_view) { return notYet(); }
Result<apipb::CallInfo> Engine::AcceptCall(const Context&, std::string_view) { return notYet(); }
Error Engine::RejectCall(const Context&, std::string_view) { return notYet(); }
Error Engine::Hangup(const Context&, std::string_view) { return notYet(); }
Result<apipb::CallInfo> Engine::SetMute(const Context&, std::string_view, bool) { return notYet(); }
Result<apipb::CallStatsResult> Engine::CallStats(const Context&, std::string_view) { return notYet(); }

}  // namespace quorl::engine
