// Read marks and receipts: marking a conversation read here, telling the own devices about the new mark and
// each sender which of their messages were read, and taking in the receipts and read marks that arrive.

#include <algorithm>

#include "core/engine/engine.h"
#include "core/engine/internal.h"

namespace quorl::engine {

namespace {

// Ids in one receipt, going out and taken in.
constexpr size_t kMaxReceiptIds = 500;

}  // namespace

Error Engine::MarkRead(const Context& ctx, std::string_view convId) {
  Error err = change(ctx, [&](store::Tx& t, Effects& fx) -> Error {
    auto conv = knownConversation(t, convId);
    if (!conv) return conv.error();
    const int64_t oldMark = conv->readTs;
    // The mark is the server's time of the newest incoming message: what arrives after it counts unread,
    // however far a sender's clock is off.
    auto newMark = t.newestIncomingTS(convId);
    if (!newMark) return newMark.error();
    auto candidates = t.unreadIncoming(convId, oldMark);
    if (!candidates) return candidates.error();
    auto changed = t.setReadTS(convId, *newMark);
    if (!changed) return changed.error();
    if (!*changed) return Error();

    if (oldMark < *newMark) {
      content::Content c;
      c.mutable_read_sync()->set_conv_id(std::string(convId));
      c.mutable_read_sync()->set_read_ts(*newMark);
      OutboxItem item;  // no recipients: only the own account's other devices
      if (Error e = enqueueContent(t, c, item)) return e;
    }

    Settings settings;
    if (Error e = loadSettings(t, settings)) return e;
    if (settings.readReceipts) {
      // Senders in the order of their first unread message, each with their ids in that order.
      std::vector<std::pair<std::string, std::vector<std::string>>> bySender;
      for (const auto& m : *candidates) {
        auto it =
            std::find_if(bySender.begin(), bySender.end(), [&](const auto& s) { return s.first == m.senderUser; });
        if (it == bySender.end()) it = bySender.insert(bySender.end(), {m.senderUser, {}});
        it->second.push_back(m.id);
      }
      std::vector<std::string> senders;
      for (const auto& s : bySender) senders.push_back(s.first);
      // No receipt for a sender the verified-only rule refuses: the person never asked to write to them.
      auto reached = verifiedRecipients(t, senders);
      if (!reached) return reached.error();
      for (const auto& [sender, ids] : bySender) {
        if (std::find(reached->begin(), reached->end(), sender) == reached->end()) continue;
        for (size_t from = 0; from < ids.size(); from += kMaxReceiptIds) {
          content::Content c;
          const size_t to = std::min(ids.size(), from + kMaxReceiptIds);
          for (size_t i = from; i < to; ++i) c.mutable_receipt()->add_msg_ids(ids[i]);
          OutboxItem item;
          item.recipients = {sender};
          if (Error e = enqueueContent(t, c, item)) return e;
        }
      }
    }

    auto updated = t.getConversation(convId);
    if (!updated) return updated.error();
    fx.event(evConv(*updated));
    return Error();
  });
  if (err) return err;
  kick();
  return Error();
}

Error Engine::applyReceipt(store::Tx& t, const wire::Envelope& env, const content::Receipt& r, Effects& fx) {
  const auto& all = r.msg_ids();
  const auto n = std::min(static_cast<size_t>(all.size()), kMaxReceiptIds);
  std::vector<std::string> ids(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  const std::string& sender = env.from_user();
  // Only someone the message was for may say it was read.
  auto fromMember = [&](const store::Message& m) {
    auto conv = t.getConversation(m.convId);
    if (!conv) return false;
    if (conv->kind == store::ConvKind::Direct) return conv->id == sender;
    auto g = t.getGroup(conv->id);
    if (!g || !g->members) return false;
    return std::find(g->members->begin(), g->members->end(), sender) != g->members->end();
  };
  return setStatus(t, ids, store::MessageStatus::Read, fromMember, fx);
}

Error Engine::applyReadSync(store::Tx& t, const content::ReadSync& r, Effects& fx) {
  auto conv = t.getConversation(r.conv_id());
  if (!conv) return conv.error().is(store::ErrNotFound) ? Error() : conv.error();
  auto changed = t.setReadTS(r.conv_id(), r.read_ts());
  if (!changed) return changed.error();
  if (!*changed) return Error();
  auto updated = t.getConversation(r.conv_id());
  if (!updated) return updated.error();
  fx.event(evConv(*updated));
  return Error();
}

}  // namespace quorl::engine
