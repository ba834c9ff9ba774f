// Typing notifications: the own flag sent straight to the peer of a direct conversation (never queued, never
// stored, repeated only as often as needed), and the peer's flag shown while it is fresh. Best effort both
// ways: a failure is logged and forgotten.

#include "core/base/scope.h"
#include "core/engine/calls.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"

namespace quorl::engine {

namespace {

// A flag that is still on goes out again after this long, so that the peer's indicator does not lapse.
constexpr auto kTypingResend = std::chrono::seconds(3);
// An older notice says nothing about now.
constexpr auto kTypingStale = std::chrono::seconds(15);

}  // namespace

Error Engine::SetTyping(const Context& ctx, std::string_view convId, bool typing) {
  bool direct = false;
  bool session = false;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto conv = knownConversation(t, convId);
    if (!conv) return conv.error();
    direct = conv->kind == store::ConvKind::Direct;
    auto has = t.hasSessionWith(convId);
    if (!has) return has.error();
    session = *has;
    return Error();
  });
  if (err) return err;
  if (!direct || !session || !net_ || !net_->Connected()) return Error();

  const std::string id(convId);
  const SystemTime at = now();
  auto known = typing_.find(id);
  const bool active = known != typing_.end() && known->second.active;
  if (typing == active && (!typing || at - known->second.sentAt < kTypingResend)) return Error();

  content::Content c;
  c.mutable_typing()->set_typing(typing);
  c.set_conv_id(id);
  c.set_sent_by_me(true);
  c.set_sent_ts(nowMs());
  std::string ser;
  auto wipe = base::ScopeExit([&] { base::secureZero(ser); });
  if (!c.SerializeToString(&ser)) return Error();  // best effort: nothing to send
  if (Error sent = sendFanout(ctx, newMsgID(), {id}, bytes(ser))) {
    log_.debug("typing: send failed", {{"kind", errKind(sent)}});
    return Error();
  }
  typing_[id] = TypingState{typing, at};
  return Error();
}

void Engine::forgetTyping(const std::string& convId) { typing_.erase(convId); }

Error Engine::applyTyping(store::Tx& t, const wire::Envelope& env, const content::Content& c, Effects& fx) {
  // Aged by the server's clock, not the sender's: a peer whose clock runs behind would never show as typing.
  // Compared this way round so that a hostile time cannot overflow; one in the future is taken.
  const int64_t now = nowMs();
  const int64_t oldest = now - std::chrono::duration_cast<std::chrono::milliseconds>(kTypingStale).count();
  if (serverTime(env, now) < oldest) return Error();
  auto conv = t.getConversation(env.from_user());
  if (!conv) return conv.error().is(store::ErrNotFound) ? Error() : conv.error();
  if (conv->kind != store::ConvKind::Direct) return Error();
  apipb::Event ev;
  auto* changed = ev.mutable_typing();
  changed->set_conv_id(conv->id);
  changed->set_username(env.from_user());
  changed->set_typing(c.has_typing() && c.typing().typing());
  fx.event(std::move(ev));
  return Error();
}

}  // namespace quorl::engine
