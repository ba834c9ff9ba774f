// The engine's entry points into the calls layer. Calls are not built yet: every hook below gives its idle
// answer, in this one place, so the calls layer fills them in without reshaping the engine.

#include "core/engine/calls.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"
#include "core/transport/auth.h"

namespace quorl::engine {

std::string errKind(const base::Error& err) {
  if (err.is(transport::ErrServer)) {
    auto code = transport::serverCode(err);
    return code ? transport::codeName(*code) : std::string("other");
  }
  if (err.is(transport::ErrNetwork) || err.is(base::ErrDeadlineExceeded) || err.is(base::ErrCanceled)) {
    return "network";
  }
  return "other";
}

// Drops every call locally and silently. With no calls registered there is nothing to stop or wipe.
void Engine::closeCalls() { cr_->calls.clear(); }



// Joined calls are hung up after a reconnection; none can be joined yet.
void Engine::callsOnConnected(const Context&) {}

// Room changes matter only to a joined call.
void Engine::onCallRoom(const Context&, const wire::CallRoomChanged&) {}

// Group calls follow their group's membership.
void Engine::callsOnGroup(const Context&, const apipb::GroupInfo&) {}

// Drives the call state machine; the caller wipes the signal's media key afterwards. Until calls can be made,
// an invitation shows as an unsupported message in the caller's chat, so that a call is never missed unseen.
void Engine::onCallSignal(const Context& ctx, const wire::Envelope& env, int64_t sentTs,
                          const content::CallSignal& sig) {
  if (!sig.has_invite()) {
    skipUnsupported(env, "call");
    return;
  }
  content::Content c;
  c.set_sent_ts(sentTs);
  *c.mutable_call()->mutable_invite() = sig.invite();
  Error err = change(ctx, [&](store::Tx& t, Effects& fx) { return keepUnsupported(t, env, c, fx); });
  if (err) log_.warn("incoming: cannot keep a call invitation", {{"err", err}});
}

// Hangs up every joined call before the engine stops; none can be joined yet.
Error Engine::HangupAll(const Context&) { return Error(); }

}  // namespace quorl::engine
