// Entry points of the features that are built on the messaging core later: groups and sender keys, attachment
// transfers, receipts, typing, revocation and deleting. Each gives its idle answer here, in one place; none of
// these situations can arise yet, because nothing creates a group, uploads an attachment or sends a receipt,
// typing state or revocation.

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
// Without sender keys no group envelope opens; the intake then leaves no trace for an unknown group.
Result<base::SecretBytes> Engine::decryptGroup(store::Tx&, const wire::Envelope&) { return ErrUndecryptable; }
Error Engine::applyGroupCtrl(store::Tx&, const wire::Envelope&, const wire::DeviceRecord*, const content::GroupCtrl&,
                             Effects&) {
  return Error();
}
Error Engine::storeGroupState(store::Tx&, const content::GroupState&, Effects&) { return Error(); }

// ---- attachments ----

// An attachment item cannot be queued yet; dropping one is better than blocking the outbox.
Error Engine::sendAttach(const Context&, const OutboxItem&) {
  return errorf("%w: attachment sending is not available", Error(ErrPermanentSendFailure));
}
void Engine::startDownload(const Context&, const std::string&) {}
// Received stickers and attachments are acknowledged and not stored yet.
Error Engine::applyRichChat(store::Tx&, const wire::Envelope&, const content::Content&, Effects&) { return Error(); }

// ---- receipts, typing, revocation ----

Error Engine::applyReceipt(store::Tx&, const wire::Envelope&, const content::Receipt&, Effects&) { return Error(); }
Error Engine::applyReadSync(store::Tx&, const content::ReadSync&, Effects&) { return Error(); }
Error Engine::applyTyping(store::Tx&, const wire::Envelope&, const content::Content&, Effects&) { return Error(); }
void Engine::forgetTyping(const std::string&) {}
Error Engine::applyRevoke(store::Tx&, const wire::Envelope&, const content::Content&, Effects&) { return Error(); }

}  // namespace quorl::engine
