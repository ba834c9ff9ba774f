#pragma once
// Helpers over every field of a protobuf message, at any depth: the messages that cross the library's
// boundary and the end-to-end content bodies carry passwords, plaintexts, pictures and sound.
//
//   content::Content c;
//   c.ParseFromArray(plain.data(), size);
//   apply(c);
//   protofields::wipeMessage(c);  // every string and bytes field, whatever the body's kind

#include <google/protobuf/message.h>

namespace quorl::protofields {

// True when every string field, at any depth, holds valid UTF-8. The protobuf runtime encodes an invalid one
// without complaint and only the decoder refuses it, so the encoder's side must check.
bool validUtf8(const google::protobuf::Message& msg);

// Overwrites the bytes of every set string and bytes field, at any depth, with zeros, in place; fields that the
// schema does not know (a newer sender's) too.
void wipeMessage(google::protobuf::Message& msg);

}  // namespace quorl::protofields
