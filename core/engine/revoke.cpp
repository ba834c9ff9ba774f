// Removing messages: revoking an own message everywhere (here at once, on every other device of the
// conversation through a queued revoke, which also bars a copy that comes later), and deleting a whole
// conversation from this device only.

#include "core/engine/calls.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"

namespace quorl::engine {

using base::errorf;

Error Engine::RevokeMessage(const Context& ctx, std::string_view msgId) {
  Error err = change(ctx, [&](store::Tx& t, Effects& fx) -> Error {
    auto m = t.getMessage(msgId);
    if (!m) return m.error();
    if (!m->mine || m->senderUser != self_.Username) {
      return errorf("%w: only your own messages can be deleted", Error(base::ErrForbidden));
    }
    auto conv = t.getConversation(m->convId);
    if (!conv) return conv.error();
    OutboxItem item;
    std::vector<std::string> users = {conv->id};
    if (conv->kind == store::ConvKind::Group) {
      auto g = t.getGroup(conv->id);
      if (!g && !g.error().is(store::ErrNotFound)) return g.error();
      if (!g || !g->active) return errorf("%w: not a member of this group", Error(base::ErrForbidden));
      item.kind = OutboxKind::Group;
      item.groupId = conv->id;
      users = g->members ? *g->members : std::vector<std::string>{};
    } else {
      item.recipients = {conv->id};
    }
    // Refused like a text to the same people: a revoke that could not leave would delete here only.
    if (Error e = requireAllVerified(t, users)) return e;
    if (Error e = dropOutboxMessage(t, m->id)) return e;
    if (Error e = deleteRevoked(t, fx, *m)) return e;
    content::Content c;
    c.mutable_revoke()->set_msg_id(m->id);
    c.set_conv_id(conv->id);
    c.set_sent_by_me(true);
    c.set_sent_ts(nowMs());
    return enqueueContent(t, c, item);
  });
  if (err) return err;
  kick();
  return Error();
}

Error Engine::deleteRevoked(store::Tx& t, Effects& fx, const store::Message& m) {
  if (Error e = t.deleteMessage(m)) return e;
  if (Error e = t.markRevoked(m.id, m.senderUser)) return e;
  apipb::Event ev;
  ev.mutable_message_deleted()->set_conv_id(m.convId);
  ev.mutable_message_deleted()->set_msg_id(m.id);
  fx.event(std::move(ev));
  auto conv = t.getConversation(m.convId);
  if (conv) {
    fx.event(evConv(*conv));
  } else if (!conv.error().is(store::ErrNotFound)) {
    return conv.error();
  }
  return Error();
}

Error Engine::applyRevoke(store::Tx& t, const wire::Envelope& env, const content::Content& c, Effects& fx) {
  const std::string& id = c.revoke().msg_id();
  if (id.empty() || id.size() > kMaxMsgIDBytes) return Error();
  auto m = t.getMessage(id);
  if (!m) {
    // Not here (yet): the pair bars a copy from this sender that comes later.
    if (m.error().is(store::ErrNotFound)) return t.markRevoked(id, env.from_user());
    return m.error();
  }
  std::string from;
  if (env.type() == wire::ENVELOPE_GROUP) {
    from = env.group_id();
  } else if (env.from_user() == self_.Username) {
    from = c.conv_id();
  } else {
    from = env.from_user();
  }
  // Only the sender may revoke, and only where the message was said.
  if (m->senderUser != env.from_user() || m->convId != from) return Error();
  return deleteRevoked(t, fx, *m);
}

Error Engine::DeleteConversation(const Context& ctx, std::string_view convId) {
  const std::string id(convId);
  store::Conversation conv;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto c = t.getConversation(id);
    if (!c) return c.error();
    conv = std::move(*c);
    return Error();
  });
  if (err) return err;
  for (const auto& [callId, call] : cr_->calls) {
    if (call->s.ConvID != id) continue;
    if (call->s.Live() || call->s.State == apipb::CALL_RINGING) {
      return errorf("%w: call in progress", Error(base::ErrBadState));
    }
  }
  if (conv.kind == store::ConvKind::Group) {
    auto g = groupRecord(ctx, id);
    if (!g) return g.error();
    if (g->active) {
      if (Error e = leaveGroupFirst(ctx, id)) return errorf("leave group: %w", e);
    }
  }
  err = change(ctx, [&](store::Tx& t, Effects& fx) -> Error {
    if (Error e = dropConversationOutbox(t, id)) return e;
    if (Error e = t.deleteConversation(id)) return e;
    apipb::Event ev;
    ev.mutable_conversation_deleted()->set_conv_id(id);
    fx.event(std::move(ev));
    return Error();
  });
  if (err) return err;
  forgetTyping(id);
  return Error();
}

Result<store::Group> Engine::storedGroup(const Context& ctx, const std::string& groupId) {
  std::optional<store::Group> g;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto r = t.getGroup(groupId);
    if (!r) return r.error();
    g = std::move(*r);
    return Error();
  });
  if (err) return err;
  return std::move(*g);
}

Result<store::Group> Engine::groupRecord(const Context& ctx, const std::string& groupId) {
  store::Group g;
  g.id = groupId;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto stored = t.getGroup(groupId);
    if (stored) {
      g = std::move(*stored);
    } else if (!stored.error().is(store::ErrNotFound)) {
      return stored.error();
    }
    return Error();
  });
  if (err) return err;
  return g;
}

namespace {

// Deletes the queued items that `drop` picks, in outbox order. Items addressed to one device (session repairs,
// history) and unreadable ones always stay.
template <class Pred>
Error dropOutboxWhere(store::Tx& t, Pred drop) {
  auto rows = t.listOutbox();
  if (!rows) return rows.error();
  for (auto& row : *rows) {
    auto item = parseItem(row.payload);
    base::secureZero(row.payload.data(), row.payload.size());
    if (!item || item->kind == OutboxKind::Single || item->msgId.empty()) continue;
    auto gone = drop(*item);
    if (!gone) return gone.error();
    if (!*gone) continue;
    if (Error e = t.deleteOutbox(row.id)) return e;
  }
  return Error();
}

}  // namespace

Error Engine::dropOutboxMessage(store::Tx& t, const std::string& msgId) {
  return dropOutboxWhere(t, [&](const OutboxItem& item) -> Result<bool> { return item.msgId == msgId; });
}

Error Engine::dropConversationOutbox(store::Tx& t, const std::string& convId) {
  return dropOutboxWhere(t, [&](const OutboxItem& item) -> Result<bool> {
    auto m = t.getMessage(item.msgId);
    if (!m) {
      if (m.error().is(store::ErrNotFound)) return false;  // receipts, read marks, revokes, profiles
      return m.error();
    }
    return m->convId == convId;
  });
}

}  // namespace quorl::engine
