#pragma once
// Helpers over whole protobuf messages that cross the library's boundary.

#include <google/protobuf/message.h>

namespace quorl::api {

// True when every string field, at any depth, holds valid UTF-8. The protobuf runtime encodes an invalid one
// without complaint and only the decoder refuses it, so the encoder's side must check.
bool validUtf8(const google::protobuf::Message& msg);

// Overwrites the bytes of every string and bytes field, at any depth, with zeros: commands and results carry
// passwords, passphrases and plaintexts.
void wipeMessage(google::protobuf::Message& msg);

}  // namespace quorl::api
