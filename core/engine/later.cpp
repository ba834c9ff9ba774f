// Content of kinds this version does not handle: what other devices send of such a kind is logged, never
// dropped unseen.

#include "core/engine/engine.h"
#include "core/engine/internal.h"

namespace quorl::engine {

// ---- content of kinds not handled yet ----

void Engine::skipUnsupported(const wire::Envelope& env, std::string_view kind) {
  log_.info("incoming: content not supported yet, dropped",
            {{"kind", kind}, {"from", env.from_user()}, {"msg_id", env.msg_id()}});
}

}  // namespace quorl::engine
