#include "core/api/reads.h"

#include "core/api/result.h"
#include "core/engine/engine.h"
#include "core/base/context.h"
#include "core/voice/voice.h"
#include "proto/fields.h"

namespace quorl::api {

using base::Error;

namespace {

// Fills a result's bytes field in place. The field's pointer-and-length setter would first copy the bytes into a
// temporary string and free it unwiped: a decrypted file left readable in freed memory.
void copyInto(std::string& field, std::span<const uint8_t> bytes) {
  field.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

uint32_t listMessagesLimit(uint32_t asked) { return asked >= 1 && asked <= 1000 ? asked : 100; }
uint32_t searchMessagesLimit(uint32_t asked) { return asked >= 1 && asked <= 500 ? asked : 50; }

v1::Result storeRead(store::Store& st, const std::string& self, const v1::Command& cmd) {
  using C = v1::Command;
  v1::Result res;
  if (cmd.body_case() == C::kSearchMessages) {
    const std::string& query = cmd.search_messages().query();
    if (query.empty()) return answer(v1::API_INVALID_ARGUMENT, "empty query");
    if (query.size() > store::kMaxSearchText) {
      return answer(v1::API_INVALID_ARGUMENT, base::sprintf("query longer than %d bytes", store::kMaxSearchText));
    }
  }
  Error err = st.tx(base::Context::background(), [&](store::Tx& tx) -> Error {
    switch (cmd.body_case()) {
      case C::kListConversations: {
        auto convs = tx.listConversations();
        if (!convs) return convs.error();
        auto* list = res.mutable_conversations();
        for (const auto& c : *convs) *list->add_items() = engine::ConvToAPI(c);
        return {};
      }
      case C::kListMessages: {
        const auto& q = cmd.list_messages();
        auto msgs = tx.listMessages(q.conv_id(), q.before_ts(), q.before_msg_id(), listMessagesLimit(q.limit()));
        if (!msgs) return msgs.error();
        auto* list = res.mutable_messages();
        for (const auto& m : *msgs) *list->add_items() = engine::MsgToAPI(m);
        return {};
      }
      case C::kSearchMessages: {
        const auto& q = cmd.search_messages();
        auto msgs = tx.searchMessages(q.conv_id(), q.query(), searchMessagesLimit(q.limit()));
        if (!msgs) return msgs.error();
        auto* list = res.mutable_messages();
        for (const auto& m : *msgs) *list->add_items() = engine::MsgToAPI(m);
        return {};
      }
      case C::kGetGroup: {
        auto g = tx.getGroup(cmd.get_group().group_id());
        if (!g) return g.error();
        *res.mutable_group() = engine::GroupToAPI(*g);
        return {};
      }
      case C::kGetAttachment: {
        auto m = tx.getMessage(cmd.get_attachment().msg_id());
        if (!m) return m.error();
        auto data = tx.attachmentData(m->id);
        if (!data) return data.error();
        auto* att = res.mutable_attachment();
        copyInto(*att->mutable_data(), *data);
        base::secureZero(data->data(), data->size());
        v1::Message info = engine::MsgToAPI(*m);
        att->set_mime(info.attachment().mime());
        att->set_file_name(info.attachment().file_name());
        protofields::wipeMessage(info);
        return {};
      }
      case C::kGetAvatar: {
        const std::string& name = cmd.get_avatar().username().empty() ? self : cmd.get_avatar().username();
        auto p = tx.profile(name);
        auto* av = res.mutable_avatar();
        if (!p) return p.error().is(store::ErrNotFound) ? Error() : p.error();
        copyInto(*av->mutable_jpeg(), p->avatar);
        base::secureZero(p->avatar.data(), p->avatar.size());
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

v1::Result decodeVoice(store::Store& st, const std::string& msgId) {
  std::optional<base::Bytes> data;
  Error err = st.tx(base::Context::background(), [&](store::Tx& tx) -> Error {
    auto d = tx.attachmentData(msgId);
    if (!d) return d.error();
    data = std::move(*d);
    return {};
  });
  if (err) return toResult(err);
  auto pcm = voice::Decode(*data);
  base::secureZero(data->data(), data->size());
  if (!pcm) return answer(v1::API_INVALID_ARGUMENT, "not a voice message");
  v1::Result res;
  auto bytes = voice::PCMBytes(*pcm);
  copyInto(*res.mutable_voice()->mutable_pcm(), bytes);
  base::secureZero(bytes.data(), bytes.size());
  base::secureZero(pcm->data(), pcm->size() * sizeof(int16_t));
  return res;
}

}  // namespace quorl::api
