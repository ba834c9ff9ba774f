// Direct chats and text messages: opening a direct conversation, the shared road by which every outgoing chat
// message is stored and queued, the status changes of own messages, and the conversions of stored records to
// the interface's records.

#include "core/base/encoding.h"
#include "core/base/scope.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"
#include "proto/fields.h"

namespace quorl::engine {

using base::errorf;

// ---- text checks ----

bool validText(std::string_view s, size_t maxBytes) { return s.size() <= maxBytes && base::validUtf8(s); }

// ---- conversations ----

base::Result<store::Conversation> knownConversation(store::Tx& t, std::string_view convId) {
  auto conv = t.getConversation(convId);
  // Only the not-found case is turned into an invalid-argument error. Other store errors pass
  // through unchanged, so a caller can tell a wrong id from a failing store.
  if (!conv && conv.error().is(store::ErrNotFound))
    return errorf("%w: unknown conversation", Error(base::ErrInvalidArgument));
  return conv;
}

// ---- conversions ----

apipb::MessageKind toAPI(store::MessageKind kind) {
  // There is no default branch: Unsupported, and a stored value outside the enumerators, leave the
  // switch and reach the return below it.
  switch (kind) {
    case store::MessageKind::Text:
      return apipb::MSG_TEXT;
    case store::MessageKind::File:
      return apipb::MSG_FILE;
    case store::MessageKind::Image:
      return apipb::MSG_IMAGE;
    case store::MessageKind::Voice:
      return apipb::MSG_VOICE;
    case store::MessageKind::Sticker:
      return apipb::MSG_STICKER;
    case store::MessageKind::Unsupported:
      break;
  }
  return apipb::MSG_UNSUPPORTED;
}

// Maps a stored status to the interface's one. Failed shares the final return with values outside
// the enumerators, so an unknown status shows as failed rather than as sent or read.
apipb::MessageStatus toAPI(store::MessageStatus status) {
  switch (status) {
    case store::MessageStatus::None:
      return apipb::STATUS_NONE;
    case store::MessageStatus::Sending:
      return apipb::STATUS_SENDING;
    case store::MessageStatus::Sent:
      return apipb::STATUS_SENT;
    case store::MessageStatus::Read:
      return apipb::STATUS_READ;
    case store::MessageStatus::Failed:
      break;
  }
  return apipb::STATUS_FAILED;
}

apipb::Message MsgToAPI(const store::Message& m) {
  apipb::Message out;
  out.set_msg_id(m.id);
  out.set_conv_id(m.convId);
  out.set_sender(m.senderUser);
  out.set_text(m.body);
  out.set_sent_ts(m.sentTs);
  out.set_mine(m.mine);
  out.set_undecryptable(m.undecryptable);
  out.set_kind(toAPI(m.kind));
  // A status describes the delivery of an own message, so one from a peer reports STATUS_NONE
  // whatever its row holds.
  out.set_status(m.mine ? toAPI(m.status) : apipb::STATUS_NONE);
  // The stored pointer holds the attachment's key, its thumbnail and caption: every copy is zeroed here.
  std::string extra = m.extra ? str(*m.extra) : std::string();
  // Registered right after the copy is made, so the wipe runs on every way out of the function, an
  // exception included.
  auto wipeExtra = base::ScopeExit([&] { base::secureZero(extra); });
  if (m.kind == store::MessageKind::File || m.kind == store::MessageKind::Image ||
      m.kind == store::MessageKind::Voice) {
    content::Attachment a;
    // If the bytes don't parse, the attachment field stays unset and the message is still returned
    // with its kind.
    if (a.ParseFromString(extra)) {
      auto* info = out.mutable_attachment();
      info->set_file_name(a.file_name());
      info->set_mime(a.mime());
      info->set_size(a.size());
      // What a peer states is bounded before the screens lay it out: sides and lengths stay in range of
      // their signed integers, and the waveform has its 64 bars at most.
      info->set_width(std::min(a.width(), kMaxShownSide));
      info->set_height(std::min(a.height(), kMaxShownSide));
      info->set_thumbnail(a.thumbnail());
      info->set_duration_ms(std::min(a.duration_ms(), kMaxShownDurationMs));
      // Starting at 0, substr accepts a shorter string: 100 bytes are cut to the first 64, while
      // 10 bytes stay 10.
      info->set_waveform(a.waveform().substr(0, kMaxWaveform));
      info->set_caption(a.caption());
      info->set_downloaded(m.downloaded);
      // A failure counts only while the data is absent, so downloaded and failed are never both
      // true.
      info->set_failed(m.attFailed && !m.downloaded);
    }
    // Outside the parse check on purpose: a parse that fails midway may already have filled some
    // fields.
    protofields::wipeMessage(a);
  } else if (m.kind == store::MessageKind::Sticker) {
    content::Sticker s;
    if (s.ParseFromString(extra)) {
      auto* info = out.mutable_sticker();
      info->set_pack(s.pack());
      info->set_sticker_id(s.sticker_id());
      info->set_emoji(s.emoji());
    }
    protofields::wipeMessage(s);
  }
  return out;
}

// Builds the list entry for a conversation. It follows the same rule as MsgToAPI: the last status
// is passed on only when the last message is an own one.
apipb::Conversation ConvToAPI(const store::Conversation& c) {
  apipb::Conversation out;
  out.set_conv_id(c.id);
  out.set_kind(c.kind == store::ConvKind::Group ? apipb::CONV_GROUP : apipb::CONV_DIRECT);
  out.set_title(c.title);
  out.set_last_text(c.lastText);
  out.set_last_ts(c.lastTs);
  out.set_unread(static_cast<uint32_t>(c.unread));
  out.set_last_kind(toAPI(c.lastKind));
  out.set_last_mine(c.lastMine);
  out.set_last_sender(c.lastSender);
  out.set_avatar_version(c.avatarVersion);
  out.set_last_status(c.lastMine ? toAPI(c.lastStatus) : apipb::STATUS_NONE);
  return out;
}

apipb::GroupInfo GroupToAPI(const store::Group& g) {
  apipb::GroupInfo out;
  out.set_group_id(g.id);
  out.set_name(g.name);
  out.set_creator(g.creator);
  // The member list is optional, and an absent one gives an empty list.
  if (g.members) {
    for (const auto& m : *g.members) out.add_members(m);
  }
  out.set_active(g.active);
  return out;
}

// The event holds its own converted copy, so later changes to the record don't reach it. A caller
// must bring the record up to date first, as setStatus does.
apipb::Event evMessage(const store::Message& m) {
  apipb::Event ev;
  *ev.mutable_message_added()->mutable_message() = MsgToAPI(m);
  return ev;
}

apipb::Event evMessageUpdated(const store::Message& m) {
  apipb::Event ev;
  *ev.mutable_message_updated()->mutable_message() = MsgToAPI(m);
  return ev;
}

apipb::Event evConv(const store::Conversation& c) {
  apipb::Event ev;
  *ev.mutable_conversation_updated()->mutable_conversation() = ConvToAPI(c);
  return ev;
}

apipb::Event evGroup(const store::Group& g) {
  apipb::Event ev;
  *ev.mutable_group_updated()->mutable_group() = GroupToAPI(g);
  return ev;
}

// ---- commands ----

Result<store::Conversation> Engine::StartDirect(const Context& ctx, std::string_view username) {
  auto name = identity::NormalizeUsername(username);
  // The comparison uses the normalized name, so another spelling of the own name that normalizes
  // to it is refused too.
  if (!name || *name == self_.Username) return errorf("%w: invalid username", Error(base::ErrInvalidArgument));
  // The device list itself is not used here. The lookup must merely succeed, and it runs before
  // the change so that a failure leaves no conversation behind.
  if (auto devices = fetchDevices(ctx, {*name}); !devices) return devices.error();
  store::Conversation conv;
  Error err = change(ctx, [&](store::Tx& t, Effects& fx) {
    store::Conversation c;
    // The peer's normalized name is the conversation id. sendChat relies on this when it uses the
    // id of a direct conversation as the recipient.
    c.id = *name;
    c.kind = store::ConvKind::Direct;
    c.title = *name;
    if (Error e = t.upsertConversation(c)) return e;
    // Read back so that the event and the result carry the stored row, not just the three fields
    // set above.
    auto stored = t.getConversation(*name);
    if (!stored) return stored.error();
    conv = std::move(*stored);
    fx.event(evConv(conv));
    return Error();
  });
  if (err) return err;
  return conv;
}

Result<store::Message> Engine::SendText(const Context& ctx, std::string_view convId, std::string_view text) {
  // The limit counts bytes, not characters: 16 KiB is 16384 bytes, which holds 8192 characters of
  // two bytes each.
  if (text.empty() || !validText(text, kMaxTextBytes)) {
    return errorf("%w: text must be 1..16KiB of UTF-8", Error(base::ErrInvalidArgument));
  }
  store::Message m;
  // The text goes into two records: m is the row kept locally, k the content queued for sending.
  // sendChat fills in the fields they share.
  m.body = std::string(text);
  content::Content k;
  k.mutable_text()->set_body(std::string(text));
  auto sent = sendChat(ctx, std::string(convId), std::move(k), std::nullopt, std::move(m));
  return sent;
}

Result<store::Message> Engine::sendChat(const Context& ctx, const std::string& convId, content::Content k,
                                        std::optional<std::span<const uint8_t>> attachment, store::Message m) {
  // Read once, so the stored row and the queued content carry the same time.
  const int64_t ts = nowMs();
  m.id = newMsgID();
  m.convId = convId;
  m.senderUser = self_.Username;
  m.senderDevice = self_.Device.ID;
  m.sentTs = ts;
  m.mine = true;
  m.status = store::MessageStatus::Sending;
  k.set_conv_id(convId);
  k.set_sent_by_me(true);
  k.set_sent_ts(ts);

  Error err = change(ctx, [&](store::Tx& t, Effects& fx) -> Error {
    auto conv = knownConversation(t, convId);
    if (!conv) return conv.error();
    OutboxItem item;
    item.kind = OutboxKind::Fanout;
    item.msgId = m.id;
    // Starts out as a direct chat, where the conversation id names the only recipient. The group
    // branch below overrides this.
    item.recipients = {convId};
    std::vector<std::string> users = {convId};
    if (conv->kind == store::ConvKind::Group) {
      auto g = t.getGroup(convId);
      if (!g || !g->active) return errorf("%w: not a member of this group", Error(base::ErrForbidden));
      item.kind = OutboxKind::Group;
      item.groupId = convId;
      // A group item is addressed by groupId, so recipients is emptied. The members go into users,
      // which feeds the verification and profile steps.
      item.recipients.clear();
      users = g->members ? *g->members : std::vector<std::string>{};
    }
    // Comes before the first write in this block, so a refusal here has stored and queued nothing
    // for the message.
    if (Error e = requireAllVerified(t, users)) return e;
    if (attachment) {
      // Attach replaces Fanout or Group as the kind, while groupId and recipients still tell where
      // the item goes.
      item.kind = OutboxKind::Attach;
      if (Error e = t.putAttachmentData(m.id, *attachment)) return e;
      // The sender already has the data. The flag must be set before insertMessage and evMessage,
      // which both take it from m.
      m.downloaded = true;
    }
    // Before the message's own row, so a profile queued here precedes it in the outbox.
    if (Error e = ensureProfile(t, users)) return e;
    if (auto ins = t.insertMessage(m); !ins) return ins.error();
    // Filled by enqueueContent and needed by sealAhead, which therefore has to come after it.
    int64_t rowId = 0;
    if (Error e = enqueueContent(t, k, item, &rowId)) return e;
    sealAhead(t, rowId, item, fx);
    // The conv read at the top predates the insert, so the row is fetched again for the event.
    auto updated = t.getConversation(convId);
    if (!updated) return updated.error();
    fx.event(evMessage(m));
    fx.event(evConv(*updated));
    return Error();
  });
  // Placed ahead of the error check so that the plaintext content is wiped on failure as well.
  protofields::wipeMessage(k);
  if (err) return err;
  // Reached only once the change has succeeded, so a refused message neither clears the typing
  // state nor kicks the outbox.
  forgetTyping(convId);
  kick();
  return m;
}

// ---- status of own messages ----

Error Engine::setStatus(store::Tx& t, const std::vector<std::string>& ids, store::MessageStatus status,
                        const std::function<bool(const store::Message&)>& guard, Effects& fx) {
  // Collects each affected conversation once. If three changed messages lie in two conversations,
  // three message events and two conversation events result.
  std::vector<std::string> convs;
  for (const auto& id : ids) {
    auto m = t.getMessage(id);
    if (!m) {
      // An id without a row is skipped and the rest are still handled; any other read error ends
      // the call.
      if (m.error().is(store::ErrNotFound)) continue;
      return m.error();
    }
    // Messages from peers are left alone. An empty guard lets every own message through, otherwise
    // it decides from the row as it was before the change.
    if (!m->mine || (guard && !guard(*m))) continue;
    auto changed = t.setMessageStatus(id, status);
    if (!changed) return changed.error();
    // When the store reports no change, no event is raised and the conversation is not noted.
    if (!*changed) continue;
    // m was read before the update, so its copy is corrected by hand; otherwise the event would
    // show the old status.
    m->status = status;
    fx.event(evMessageUpdated(*m));
    if (std::find(convs.begin(), convs.end(), m->convId) == convs.end()) convs.push_back(m->convId);
  }
  for (const auto& c : convs) {
    // Runs after all updates, so each event reflects the final state. A conversation that can't be
    // read just gets no event.
    if (auto conv = t.getConversation(c)) fx.event(evConv(*conv));
  }
  return Error();
}

}  // namespace quorl::engine
