#include "core/api/reads.h"

#include "content/v1/content.pb.h"
#include "core/api/result.h"
#include "core/base/context.h"

namespace quorl::api {

using base::Error;

namespace {

constexpr int32_t kGroupKind = 2;
constexpr int32_t kKindFile = 1;
constexpr int32_t kKindVoice = 3;
constexpr int32_t kKindSticker = 4;

bool hasAttachment(int32_t kind) { return kind >= kKindFile && kind <= kKindVoice; }

// The attachment pointer stored with a file, image or voice message; none when absent or unparsable.
std::optional<content::v1::Attachment> attachmentOf(const store::Message& m) {
  if (!hasAttachment(m.kind) || !m.extra) return std::nullopt;
  content::v1::Attachment a;
  if (!a.ParseFromArray(m.extra->data(), static_cast<int>(m.extra->size()))) return std::nullopt;
  return a;
}

}  // namespace

uint32_t listMessagesLimit(uint32_t asked) { return asked >= 1 && asked <= 1000 ? asked : 100; }
uint32_t searchMessagesLimit(uint32_t asked) { return asked >= 1 && asked <= 500 ? asked : 50; }

v1::Conversation convToAPI(const store::Conversation& c) {
  v1::Conversation out;
  out.set_conv_id(c.id);
  out.set_kind(c.kind == kGroupKind ? v1::CONV_GROUP : v1::CONV_DIRECT);
  out.set_title(c.title);
  out.set_last_text(c.lastText);
  out.set_last_ts(c.lastTs);
  out.set_unread(static_cast<uint32_t>(c.unread));
  out.set_last_kind(static_cast<v1::MessageKind>(c.lastKind));
  out.set_last_mine(c.lastMine);
  if (c.lastMine) out.set_last_status(static_cast<v1::MessageStatus>(c.lastStatus));
  out.set_last_sender(c.lastSender);
  out.set_avatar_version(c.avatarVersion);
  return out;
}

v1::Message msgToAPI(const store::Message& m) {
  v1::Message out;
  out.set_msg_id(m.id);
  out.set_conv_id(m.convId);
  out.set_sender(m.senderUser);
  out.set_text(m.body);
  out.set_sent_ts(m.sentTs);
  out.set_mine(m.mine);
  out.set_undecryptable(m.undecryptable);
  out.set_kind(static_cast<v1::MessageKind>(m.kind));
  if (m.mine) out.set_status(static_cast<v1::MessageStatus>(m.status));
  if (auto a = attachmentOf(m)) {
    auto* info = out.mutable_attachment();
    info->set_file_name(a->file_name());
    info->set_mime(a->mime());
    info->set_size(a->size());
    info->set_width(a->width());
    info->set_height(a->height());
    info->set_thumbnail(a->thumbnail());
    info->set_duration_ms(a->duration_ms());
    info->set_waveform(a->waveform());
    info->set_caption(a->caption());
    info->set_downloaded(m.downloaded);
    info->set_failed(m.attFailed && !m.downloaded);
  } else if (m.kind == kKindSticker && m.extra) {
    content::v1::Sticker s;
    if (s.ParseFromArray(m.extra->data(), static_cast<int>(m.extra->size()))) {
      auto* info = out.mutable_sticker();
      info->set_pack(s.pack());
      info->set_sticker_id(s.sticker_id());
      info->set_emoji(s.emoji());
    }
  }
  return out;
}

v1::GroupInfo groupToAPI(const store::Group& g) {
  v1::GroupInfo out;
  out.set_group_id(g.id);
  out.set_name(g.name);
  out.set_creator(g.creator);
  if (g.members) {
    for (const auto& m : *g.members) out.add_members(m);
  }
  out.set_active(g.active);
  return out;
}

v1::Result storeRead(store::Store& st, const std::string& self, const v1::Command& cmd) {
  using C = v1::Command;
  v1::Result res;
  if (cmd.body_case() == C::kSearchMessages && cmd.search_messages().query().empty()) {
    return answer(v1::API_INVALID_ARGUMENT, "empty query");
  }
  Error err = st.tx(base::Context::background(), [&](store::Tx& tx) -> Error {
    switch (cmd.body_case()) {
      case C::kListConversations: {
        auto convs = tx.listConversations();
        if (!convs) return convs.error();
        auto* list = res.mutable_conversations();
        for (const auto& c : *convs) *list->add_items() = convToAPI(c);
        return {};
      }
      case C::kListMessages: {
        const auto& q = cmd.list_messages();
        auto msgs = tx.listMessages(q.conv_id(), q.before_ts(), q.before_msg_id(), listMessagesLimit(q.limit()));
        if (!msgs) return msgs.error();
        auto* list = res.mutable_messages();
        for (const auto& m : *msgs) *list->add_items() = msgToAPI(m);
        return {};
      }
      case C::kSearchMessages: {
        const auto& q = cmd.search_messages();
        auto msgs = tx.searchMessages(q.conv_id(), q.query(), searchMessagesLimit(q.limit()));
        if (!msgs) return msgs.error();
        auto* list = res.mutable_messages();
        for (const auto& m : *msgs) *list->add_items() = msgToAPI(m);
        return {};
      }
      case C::kGetGroup: {
        auto g = tx.getGroup(cmd.get_group().group_id());
        if (!g) return g.error();
        *res.mutable_group() = groupToAPI(*g);
        return {};
      }
      case C::kGetAttachment: {
        auto m = tx.getMessage(cmd.get_attachment().msg_id());
        if (!m) return m.error();
        auto data = tx.attachmentData(m->id);
        if (!data) return data.error();
        auto* att = res.mutable_attachment();
        att->set_data(data->data(), data->size());
        base::secureZero(data->data(), data->size());
        if (auto a = attachmentOf(*m)) {
          att->set_mime(a->mime());
          att->set_file_name(a->file_name());
        }
        return {};
      }
      case C::kGetAvatar: {
        const std::string& name = cmd.get_avatar().username().empty() ? self : cmd.get_avatar().username();
        auto p = tx.profile(name);
        auto* av = res.mutable_avatar();
        if (!p) return p.error().is(store::ErrNotFound) ? Error() : p.error();
        av->set_jpeg(p->avatar.data(), p->avatar.size());
        av->set_version(p->version);
        return {};
      }
      default:
        return base::errorf("%w: not a store read", Error(base::ErrInvalidArgument));
    }
  });
  if (err) return toResult(err);
  return res;
}

}  // namespace quorl::api
