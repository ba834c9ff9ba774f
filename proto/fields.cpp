#include "proto/fields.h"

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/secret.h"

namespace quorl::protofields {

namespace pb = google::protobuf;

namespace {

// The runtime's own check, so the encoder refuses exactly what the decoder would.
bool utf8(const std::string& s) {
  return s.size() <= INT32_MAX && pb::internal::IsStructurallyValidUTF8(s.data(), static_cast<int>(s.size()));
}

// Visits every set field of `msg` and of the messages inside it.
template <class Msg, class OnString>
bool walk(Msg& msg, const OnString& onString) {
  const pb::Reflection* refl = msg.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  refl->ListFields(msg, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
      std::string scratch;
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); i++) {
          if (!onString(f, refl->GetRepeatedStringReference(msg, f, i, &scratch))) return false;
        }
      } else {
        if (!onString(f, refl->GetStringReference(msg, f, &scratch))) return false;
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); i++) {
          if (!walk(refl->GetRepeatedMessage(msg, f, i), onString)) return false;
        }
      } else {
        if (!walk(refl->GetMessage(msg, f), onString)) return false;
      }
    }
  }
  return true;
}

// Zeroes the length-delimited values that a newer sender's fields left unparsed: a kind this version does not
// know is still a peer's plaintext.
void wipeUnknown(const pb::UnknownFieldSet& set) {
  for (int i = 0; i < set.field_count(); i++) {
    const pb::UnknownField& f = set.field(i);
    if (f.type() == pb::UnknownField::TYPE_LENGTH_DELIMITED) {
      base::secureZero(const_cast<char*>(f.length_delimited().data()), f.length_delimited().size());
    } else if (f.type() == pb::UnknownField::TYPE_GROUP) {
      wipeUnknown(f.group());
    }
  }
}

void wipeInPlace(const pb::Message& msg) {
  const pb::Reflection* refl = msg.GetReflection();
  wipeUnknown(refl->GetUnknownFields(msg));
  std::vector<const pb::FieldDescriptor*> fields;
  refl->ListFields(msg, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
      // The references point at the message's own storage (scratch is used only for cord fields, which these
      // schemas do not have), so zeroing through them clears the message in place.
      std::string scratch;
      auto zero = [](const std::string& s) { base::secureZero(const_cast<char*>(s.data()), s.size()); };
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); i++) zero(refl->GetRepeatedStringReference(msg, f, i, &scratch));
      } else {
        zero(refl->GetStringReference(msg, f, &scratch));
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); i++) wipeInPlace(refl->GetRepeatedMessage(msg, f, i));
      } else {
        wipeInPlace(refl->GetMessage(msg, f));
      }
    }
  }
}

}  // namespace

bool validUtf8(const pb::Message& msg) {
  return walk(msg, [](const pb::FieldDescriptor* f, const std::string& s) {
    return f->type() != pb::FieldDescriptor::TYPE_STRING || utf8(s);
  });
}

void wipeMessage(pb::Message& msg) { wipeInPlace(msg); }

}  // namespace quorl::protofields
