// Entry points of the features that are built on the messaging core later: groups and sender keys, and
// attachment transfers. Each gives its idle answer here, in one place; this device never creates a group or
// uploads an attachment yet. What other devices send of those kinds is kept as an "unsupported message" row or
// logged, never dropped unseen.

#include "core/engine/engine.h"
#include "core/engine/internal.h"

namespace quorl::engine {

using base::errorf;

// ---- groups ----

void Engine::refreshAllGroups(const Context&) {}
void Engine::refreshGroup(const Context&, const std::string&) {}
// No group has a sender key to redistribute yet.
Error Engine::forceRedistribute(store::Tx&, const std::string&) { return Error(); }
// A group item cannot be queued without a stored group; dropping one is better than blocking the outbox.
Error Engine::sendGroup(const Context&, const std::string&, const std::string&, std::span<const uint8_t>) {
  return errorf("%w: group messaging is not available", Error(ErrPermanentSendFailure));
}
// Without sender keys no group envelope opens; the intake then stores nothing for a group it does not know.
Result<base::SecretBytes> Engine::decryptGroup(store::Tx&, const wire::Envelope& env) {
  skipUnsupported(env, "group message");
  return ErrUndecryptable;
}
Error Engine::applyGroupCtrl(store::Tx&, const wire::Envelope& env, const wire::DeviceRecord*,
                             const content::GroupCtrl&, Effects&) {
  skipUnsupported(env, "group_ctrl");
  return Error();
}
Error Engine::storeGroupState(store::Tx&, const content::GroupState&, Effects&) { return Error(); }
// No group is joined here yet; should one be stored, its conversation stays rather than leaving silently.
Error Engine::leaveGroupFirst(const Context&, const std::string&) {
  return errorf("%w: leaving a group is not available", Error(base::ErrBadState));
}

// ---- attachments ----

// An attachment item cannot be queued yet; dropping one is better than blocking the outbox.
Error Engine::sendAttach(const Context&, const OutboxItem&) {
  return errorf("%w: attachment sending is not available", Error(ErrPermanentSendFailure));
}
void Engine::startDownload(const Context&, const std::string&) {}
// Received stickers, attachments and voice notes show as unsupported messages until they can be shown.
Error Engine::applyRichChat(store::Tx& t, const wire::Envelope& env, const content::Content& c, Effects& fx) {
  return keepUnsupported(t, env, c, fx);
}

// ---- content of kinds not handled yet ----

Error Engine::keepUnsupported(store::Tx& t, const wire::Envelope& env, const content::Content& c, Effects& fx) {
  const auto* body = content::Content::descriptor()->FindFieldByNumber(c.body_case());
  log_.info("incoming: content not supported yet, kept as an unsupported message",
            {{"kind", body ? body->name() : std::string("none")}, {"from", env.from_user()}, {"msg_id", env.msg_id()}});
  // The row carries no part of the content: a later version cannot show it either, and no key is kept.
  store::Message m;
  m.kind = store::MessageKind::Unsupported;
  return applyChat(t, env, c, fx, std::move(m));
}

void Engine::skipUnsupported(const wire::Envelope& env, std::string_view kind) {
  log_.info("incoming: content not supported yet, dropped",
            {{"kind", kind}, {"from", env.from_user()}, {"msg_id", env.msg_id()}});
}

}  // namespace quorl::engine
