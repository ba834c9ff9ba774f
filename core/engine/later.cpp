// Entry points of the features that are built on the messaging core later: attachment transfers. Each gives
// its idle answer here, in one place; this device never uploads an attachment yet. What other devices send of
// that kind is kept as an "unsupported message" row or logged, never dropped unseen.

#include "core/engine/engine.h"
#include "core/engine/internal.h"

namespace quorl::engine {

using base::errorf;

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
