/*
 * Holds the three protobuf schemas to a fixed contract. The SchemaShape tests walk the descriptors
 * of the generated code and compare counts, names, field numbers and order with tables written
 * here. The Encoding tests compare serialized messages with bytes written out in hex, decode them
 * again, and also feed in hand-made bytes such as unknown fields and invalid text. The tables are
 * the expected side, so a deliberate schema change has to be entered in them too.
 */
#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto/samples.h"

namespace {

namespace api = quorl::api::v1;
namespace wire = quorl::wire::v1;
namespace content = quorl::content::v1;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// "0a 02 68 69" -> the four bytes.
std::string bytes(const std::string& hex) {
  std::string out;
  std::string digits;
  // Drops whatever is not a hex digit, so the spacing of the input is free. The cast matters:
  // isxdigit is undefined for most negative values, which a plain char may hold.
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  // Two digits make one byte: 1a gives 26. A single digit left at the end is dropped, and adding 1
  // on the left, not subtracting it on the right, keeps an empty string from wrapping below zero.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Inverse of bytes(), with single spaces. The loop variable is unsigned so that the shift yields 0
// to 15; the byte 8d read as a negative char would index before the table.
std::string hex(const std::string& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A failed parse is reported but does not stop the test, because ASSERT cannot be used in a
// function that returns a value. The caller goes on with whatever was parsed.
template <typename T>
T decode(const std::string& b) {
  T msg;
  EXPECT_TRUE(msg.ParseFromString(b)) << "does not decode: " << hex(b);
  return msg;
}

// True for any parse failure, not just bad UTF-8, so the input must be well-formed in everything
// but the fault under test.
template <typename T>
bool refused(const std::string& b) {
  google::protobuf::LogSilencer quiet;  // the runtime logs every refused string
  T msg;
  return !msg.ParseFromString(b);
}

std::vector<const FileDescriptor*> schemaFiles() {
  return {api::Command::descriptor()->file(), wire::Frame::descriptor()->file(),
          content::Content::descriptor()->file()};
}

TEST(SchemaShape, FilesAreFlatProto3WithTheAgreedCounts) {
  struct Shape {
    const FileDescriptor* file;
    std::string name;
    std::string package;
    int messages;
    int enums;
    std::vector<std::string> imports;
  };
  // The counts cover top-level types, which is the whole schema because the loop below rejects
  // nested ones. Adding a message or enum means raising its number here.
  const std::vector<Shape> shapes = {
      {api::Command::descriptor()->file(), "api/v1/api.proto", "quorl.api.v1", 103, 8, {}},
      {wire::Frame::descriptor()->file(), "wire/v1/wire.proto", "quorl.wire.v1", 60, 4, {}},
      {content::Content::descriptor()->file(),
       "content/v1/content.proto",
       "quorl.content.v1",
       31,
       1,
       {"wire/v1/wire.proto"}},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    const FileDescriptor* f = s.file;
    EXPECT_EQ(f->name(), s.name);
    EXPECT_EQ(f->package(), s.package);
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(f->message_type_count(), s.messages);
    EXPECT_EQ(f->enum_type_count(), s.enums);
    EXPECT_EQ(f->service_count(), 0);
    EXPECT_EQ(f->extension_count(), 0);
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, s.imports);
    for (int m = 0; m < f->message_type_count(); ++m) {
      const Descriptor* d = f->message_type(m);
      EXPECT_EQ(d->nested_type_count(), 0) << d->full_name();
      EXPECT_EQ(d->enum_type_count(), 0) << d->full_name();
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* field = d->field(i);
        EXPECT_FALSE(field->is_map()) << field->full_name();
        // An explicit json_name is kept outside the field's options, so the check for empty
        // options on the next line would miss it.
        EXPECT_FALSE(field->has_json_name()) << field->full_name();
        EXPECT_EQ(field->options().ByteSizeLong(), 0u) << field->full_name();
      }
    }
  }
  // The core copies presence numbers unchanged from the wire to the api.
  const auto* apiPresence = api::PresenceState_descriptor();
  const auto* wirePresence = wire::PresenceState_descriptor();
  ASSERT_EQ(apiPresence->value_count(), wirePresence->value_count());
  for (int i = 0; i < apiPresence->value_count(); ++i) {
    EXPECT_EQ(apiPresence->value(i)->name(), wirePresence->value(i)->name());
    EXPECT_EQ(apiPresence->value(i)->number(), wirePresence->value(i)->number());
  }
  // Compares descriptor pointers: content must use the very enum imported from wire, not an equal
  // copy of its own.
  EXPECT_EQ(content::CallInvite::descriptor()->FindFieldByName("kind")->enum_type(), wire::CallKind_descriptor());
}

TEST(SchemaShape, OneofCasesKeepTheirNumbersAndOrder) {
  struct Oneof {
    std::string message;
    std::string oneof;
    std::vector<int> cases;                          // in declaration order
    std::vector<std::pair<std::string, int>> plain;  // the fields beside the one-of
  };
  auto range = [](int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  };
  // The numbers stand in declaration order, so Content lists 3 after 6. Its gaps are accounted
  // for: 10, 11, 12 and 18 are plain fields and 15 is reserved. Moving a case within its one-of
  // fails the test even if its number stays the same.
  const std::vector<Oneof> oneofs = {
      {"quorl.api.v1.Command", "body", range(1, 52), {}},
      {"quorl.api.v1.Result", "body", range(10, 30), {{"error", 1}, {"error_message", 2}}},
      {"quorl.api.v1.Event", "body", range(1, 19), {}},
      {"quorl.wire.v1.Frame", "kind", range(2, 4), {{"req_id", 1}}},
      {"quorl.wire.v1.Request", "body", range(1, 29), {}},
      {"quorl.wire.v1.Response", "body", range(10, 20), {{"error", 1}, {"error_message", 2}}},
      {"quorl.wire.v1.Push", "body", range(1, 8), {}},
      {"quorl.content.v1.Content",
       "body",
       {1, 2, 4, 5, 6, 3, 7, 8, 9, 13, 14, 16, 17},
       {{"conv_id", 10}, {"sent_by_me", 11}, {"sent_ts", 12}, {"msg_id", 18}}},
      {"quorl.content.v1.GroupCtrl", "op", range(1, 2), {}},
      {"quorl.content.v1.HistoryCtrl", "op", range(1, 4), {}},
      {"quorl.content.v1.CallSignal", "body", range(2, 8), {{"call_id", 1}}},
  };
  std::set<std::string> withOneof;
  for (const auto& o : oneofs) {
    SCOPED_TRACE(o.message);
    withOneof.insert(o.message);
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(o.message);
    // The lookup gives null for a renamed message. ASSERT leaves the whole test, so the rows after
    // it are not checked.
    ASSERT_NE(d, nullptr);
    // Counts the one-ofs written in the schema and leaves out the synthetic one that protobuf
    // makes for each optional field.
    ASSERT_EQ(d->real_oneof_decl_count(), 1);
    const auto* oneof = d->oneof_decl(0);  // real one-ofs come before synthetic ones
    EXPECT_EQ(oneof->name(), o.oneof);
    std::vector<int> cases;
    for (int i = 0; i < oneof->field_count(); ++i) {
      cases.push_back(oneof->field(i)->number());
      // Every case is a message, so that even an empty one is recognisable.
      EXPECT_EQ(oneof->field(i)->type(), FieldDescriptor::TYPE_MESSAGE) << oneof->field(i)->name();
    }
    EXPECT_EQ(cases, o.cases);
    std::vector<std::pair<std::string, int>> plain;
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->real_containing_oneof() == nullptr)
        plain.emplace_back(d->field(i)->name(), d->field(i)->number());
    }
    EXPECT_EQ(plain, o.plain);
  }
  // Content interleaves nothing: its cases come first, then its plain fields.
  const Descriptor* c = content::Content::descriptor();
  // The two lists compared above are collected separately and would not show a plain field
  // declared between the cases; this one takes all fields in order.
  std::vector<int> declared;
  for (int i = 0; i < c->field_count(); ++i) declared.push_back(c->field(i)->number());
  EXPECT_EQ(declared, (std::vector<int>{1, 2, 4, 5, 6, 3, 7, 8, 9, 13, 14, 16, 17, 10, 11, 12, 18}));

  // No other message of the three schemas has a one-of.
  for (const FileDescriptor* f : schemaFiles()) {
    for (int m = 0; m < f->message_type_count(); ++m) {
      const Descriptor* d = f->message_type(m);
      if (withOneof.count(d->full_name()) == 0) {
        EXPECT_EQ(d->real_oneof_decl_count(), 0) << d->full_name();
      }
    }
  }
}

TEST(SchemaShape, OnlySetProxyPasswordIsOptionalAndOnlyContent15IsReserved) {
  std::set<std::string> optional;
  std::set<std::string> reserved;
  for (const FileDescriptor* f : schemaFiles()) {
    for (int m = 0; m < f->message_type_count(); ++m) {
      const Descriptor* d = f->message_type(m);
      for (int i = 0; i < d->field_count(); ++i) {
        if (d->field(i)->has_optional_keyword()) optional.insert(d->field(i)->full_name());
      }
      for (int i = 0; i < d->reserved_range_count(); ++i) {
        const auto* r = d->reserved_range(i);
        // The end of a message's reserved range is exclusive, so field 15 alone is held as 15 to
        // 16 and printed as 15-15.
        reserved.insert(d->full_name() + ":" + std::to_string(r->start) + "-" + std::to_string(r->end - 1));
      }
      for (int i = 0; i < d->reserved_name_count(); ++i) reserved.insert(d->full_name() + ":" + d->reserved_name(i));
    }
    for (int e = 0; e < f->enum_type_count(); ++e) {
      EXPECT_EQ(f->enum_type(e)->reserved_range_count(), 0) << f->enum_type(e)->full_name();
    }
  }
  EXPECT_EQ(optional, (std::set<std::string>{"quorl.api.v1.SetProxy.password"}));
  EXPECT_EQ(reserved, (std::set<std::string>{"quorl.content.v1.Content:15-15"}));
}

// The encoding rules that peers, stored blobs and the content padding rely on.
TEST(Encoding, EdgeCases) {
  // One row of the table: check receives the bytes, and where want is set they are first compared
  // with it exactly. Rows without want look only at how the bytes decode.
  struct Case {
    std::string name;
    std::string bytes;                // what crosses the boundary
    std::optional<std::string> want;  // the exact bytes expected, as hex
    std::function<void(const std::string&)> check;
  };

  content::Content text;
  text.mutable_text()->set_body("hi");

  content::Content call;
  call.mutable_call()->set_call_id("c");
  // The call alone chooses the case: the empty message is still written, as 1a 00 (field 3, length
  // 0).
  call.mutable_call()->mutable_accept();
  call.set_sent_ts(5);

  wire::Response ok;
  // This is the zero value, which proto3 does not write for such a field, so the encoding starts
  // with the blob_created body, tag 82 01 (field 16).
  ok.set_error(wire::ERR_OK);
  ok.mutable_blob_created()->set_blob_id("b");

  wire::Response notFound;
  notFound.set_error(wire::ERR_NOT_FOUND);
  notFound.set_error_message("x");

  // A copy, so that text itself stays without field 18. Once the id is appended the field occurs
  // twice, and for a singular field the last value read wins.
  content::Content textWithOldID = text;
  textWithOldID.set_msg_id("old");
  // Field 18, length-delimited, written by hand after the encoded message.
  const std::string appendedID = bytes("92 01 24") + quorl::protosamples::kMsgID;

  api::Command keepPassword;
  keepPassword.mutable_set_proxy()->set_enabled(true);
  // Differs from keepPassword in presence alone: the empty password adds 2a 00 (field 5, length
  // 0), which raises the body length from 2 to 4.
  api::Command clearPassword = keepPassword;
  clearPassword.mutable_set_proxy()->set_password("");

  // A tag is the field number times 8 plus the wire type: 0 for a varint, 2 for a length-delimited
  // value. So 60 is 96, field 12 as a varint, and f2 02 is 370, field 46 with a length. The rows
  // on unknown cases use the number just past the highest in use: 9 for Push, 5 for Frame, 19 for
  // Content and 53 for Command. If the schema takes one of these, its row needs a new number.
  const std::vector<Case> cases = {
      {"content without sent_ts writes no field 12", text.SerializeAsString(), "0a 04 0a 02 68 69",
       [](const std::string& b) {
         auto c = decode<content::Content>(b);
         EXPECT_EQ(c.sent_ts(), 0);
         EXPECT_EQ(c.text().body(), "hi");
       }},
      {"content call case is number 3 though declared sixth", call.SerializeAsString(), "1a 05 0a 01 63 1a 00 60 05",
       [](const std::string& b) {
         auto c = decode<content::Content>(b);
         EXPECT_EQ(c.body_case(), content::Content::kCall);
         EXPECT_TRUE(c.call().has_accept());
         EXPECT_EQ(c.sent_ts(), 5);
       }},
      {"response ERR_OK carries no field 1", ok.SerializeAsString(), "82 01 03 0a 01 62",
       [](const std::string& b) {
         auto r = decode<wire::Response>(b);
         EXPECT_EQ(r.error(), wire::ERR_OK);
         EXPECT_EQ(r.blob_created().blob_id(), "b");
       }},
      {"response error is field 1", notFound.SerializeAsString(), "08 0d 12 01 78",
       [](const std::string& b) { EXPECT_EQ(decode<wire::Response>(b).error(), wire::ERR_NOT_FOUND); }},
      {"appended field 18 decodes as msg_id", text.SerializeAsString() + appendedID, std::nullopt,
       [](const std::string& b) {
         auto c = decode<content::Content>(b);
         EXPECT_EQ(c.msg_id(), quorl::protosamples::kMsgID);
         EXPECT_EQ(c.text().body(), "hi");
       }},
      {"appended field 18 wins over an encoded one", textWithOldID.SerializeAsString() + appendedID, std::nullopt,
       [](const std::string& b) { EXPECT_EQ(decode<content::Content>(b).msg_id(), quorl::protosamples::kMsgID); }},
      {"set_proxy without password", keepPassword.SerializeAsString(), "f2 02 02 08 01",
       [](const std::string& b) {
         auto c = decode<api::Command>(b);
         ASSERT_EQ(c.body_case(), api::Command::kSetProxy);
         EXPECT_FALSE(c.set_proxy().has_password());
       }},
      {"set_proxy with a present, empty password", clearPassword.SerializeAsString(), "f2 02 04 08 01 2a 00",
       [](const std::string& b) {
         auto c = decode<api::Command>(b);
         EXPECT_TRUE(c.set_proxy().has_password());
         EXPECT_EQ(c.set_proxy().password(), "");
       }},
      {"empty result is success without a body", api::Result().SerializeAsString(), "",
       [](const std::string& b) {
         auto r = decode<api::Result>(b);
         EXPECT_EQ(r.error(), api::API_OK);
         EXPECT_EQ(r.body_case(), api::Result::BODY_NOT_SET);
       }},
      {"unknown push case decodes as none", bytes("4a 02 08 01"), std::nullopt,
       [](const std::string& b) { EXPECT_EQ(decode<wire::Push>(b).body_case(), wire::Push::BODY_NOT_SET); }},
      {"unknown frame kind decodes as none", bytes("08 07 2a 00"), std::nullopt,
       [](const std::string& b) {
         auto f = decode<wire::Frame>(b);
         EXPECT_EQ(f.req_id(), 7u);
         EXPECT_EQ(f.kind_case(), wire::Frame::KIND_NOT_SET);
       }},
      {"unknown content case decodes as none", bytes("9a 01 00 60 05"), std::nullopt,
       [](const std::string& b) {
         auto c = decode<content::Content>(b);
         EXPECT_EQ(c.body_case(), content::Content::BODY_NOT_SET);
         EXPECT_EQ(c.sent_ts(), 5);
       }},
      {"unknown command case decodes as none", bytes("aa 03 00"), std::nullopt,
       [](const std::string& b) { EXPECT_EQ(decode<api::Command>(b).body_case(), api::Command::BODY_NOT_SET); }},
      {"invalid UTF-8 in a content string is refused", bytes("0a 03 0a 01 ff"), std::nullopt,
       [](const std::string& b) { EXPECT_TRUE(refused<content::Content>(b)); }},
      {"invalid UTF-8 in a wire string is refused", bytes("22 05 0a 03 0a 01 ff"), std::nullopt,
       [](const std::string& b) { EXPECT_TRUE(refused<wire::Frame>(b)); }},
      {"invalid UTF-8 in an api string is refused", bytes("5a 04 12 02 c3 28"), std::nullopt,
       [](const std::string& b) { EXPECT_TRUE(refused<api::Command>(b)); }},
      {"attachment without field 1 is a file", bytes("12 01 62"), std::nullopt,
       [](const std::string& b) {
         auto a = decode<content::Attachment>(b);
         EXPECT_EQ(a.kind(), content::ATTACHMENT_FILE);
         EXPECT_EQ(a.blob_id(), "b");
       }},
      {"presence without field 2 is unknown", bytes("0a 03 62 6f 62"), std::nullopt,
       [](const std::string& b) {
         // The same bytes go through both schemas; PRESENCE_UNKNOWN has to be the zero value in
         // each.
         EXPECT_EQ(decode<wire::Presence>(b).state(), wire::PRESENCE_UNKNOWN);
         EXPECT_EQ(decode<api::Presence>(b).state(), api::PRESENCE_UNKNOWN);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want) {
      // The wanted hex is parsed and printed again, so its spacing does not matter and a mismatch
      // is shown in readable form.
      EXPECT_EQ(hex(c.bytes), hex(bytes(*c.want)));
    }
    c.check(c.bytes);
  }
}

TEST(Encoding, SamplesRoundTrip) {
  for (const auto& sample : quorl::protosamples::samples()) {
    SCOPED_TRACE(sample.name);
    std::string encoded;
    ASSERT_TRUE(sample.message->SerializeToString(&encoded));
    // New() makes an empty message of the sample's own concrete type, owned by the caller, so one
    // loop serves all three schemas.
    std::unique_ptr<google::protobuf::Message> decoded(sample.message->New());
    ASSERT_TRUE(decoded->ParseFromString(encoded));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*sample.message, *decoded));
    // Equal bytes can be expected because the schemas have no map fields, whose entries may be
    // written in varying order.
    EXPECT_EQ(decoded->SerializeAsString(), encoded);
  }

  // Layers nested as bytes decode on their own: a prekey message inside a delivered envelope,
  // and the stored content inside a history message.
  auto frame = decode<wire::Frame>(quorl::protosamples::deliverPushFrame()->SerializeAsString());
  // Checked first, because reading a case that is not set gives an empty default message and the
  // later failures would mislead.
  ASSERT_EQ(frame.push().body_case(), wire::Push::kDeliver);
  EXPECT_EQ(frame.push().deliver().type(), wire::ENVELOPE_PREKEY);
  auto prekey = decode<content::PreKeyMessage>(frame.push().deliver().ciphertext());
  EXPECT_TRUE(prekey.has_opk());
  EXPECT_EQ(prekey.opk_id(), 42u);
  EXPECT_EQ(prekey.message().ciphertext().size(), 300u);

  auto history = decode<content::Content>(quorl::protosamples::historyChunkContent()->SerializeAsString());
  // Reading messages(0) needs an entry to exist, so an empty chunk must end the test here.
  ASSERT_EQ(history.history().chunk().messages_size(), 1);
  auto stored = decode<content::Content>(history.history().chunk().messages(0).content());
  EXPECT_EQ(stored.attachment().kind(), content::ATTACHMENT_IMAGE);
  EXPECT_EQ(stored.attachment().size(), 20971520u);
}

}  // namespace
