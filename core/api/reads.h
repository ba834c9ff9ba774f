#pragma once
// The commands that only read the account's database: each runs in one short transaction on the calling
// thread, and the conversions from stored rows to the interface's messages.

#include <string>

#include "api/v1/api.pb.h"
#include "core/store/store.h"

namespace quorl::api {

// list_conversations, list_messages, get_group, get_attachment, search_messages and get_avatar. `self` is
// the own username (get_avatar of an empty name). Any other command is a caller's mistake: invalid argument.
[[nodiscard]] v1::Result storeRead(store::Store& st, const std::string& self, const v1::Command& cmd);

// decode_voice: the attachment's bytes read in one transaction, decoded after it on the calling thread. Bytes
// that are not a voice note answer "not a voice message".
[[nodiscard]] v1::Result decodeVoice(store::Store& st, const std::string& msgId);

// Limits the dispatcher applies itself.
uint32_t listMessagesLimit(uint32_t asked);    // 1..1,000, else 100
uint32_t searchMessagesLimit(uint32_t asked);  // 1..500, else 50

}  // namespace quorl::api
