// Content of kinds this version does not handle: what other devices send of such a kind is kept as an
// "unsupported message" row or logged, never dropped unseen.

#include "core/engine/engine.h"
#include "core/engine/internal.h"

namespace quorl::engine {

using base::errorf;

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
