// Representative messages of the three schemas, filled in every layer that a
// real exchange uses. The schema tests round-trip them and the fuzz build
// writes them out as its seed corpus.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "api/v1/api.pb.h"
#include "content/v1/content.pb.h"
#include "wire/v1/wire.pb.h"

namespace quorl::protosamples {

// Pairs a message with a label that the tests print when a check fails. The pointer to the common
// base class owns the message, so a Sample can be moved but not copied.
struct Sample {
  std::string name;
  std::unique_ptr<google::protobuf::Message> message;
};

namespace api = quorl::api::v1;
namespace wire = quorl::wire::v1;
namespace content = quorl::content::v1;

inline const std::string kDeviceA = "0123456789abcdef0123456789abcdef";
inline const std::string kDeviceB = "fedcba9876543210fedcba9876543210";
inline const std::string kGroup = "g-00112233445566778899aabbccddeeff";
// This id is 36 characters long. The schema test writes that length by hand, as the hex byte 24,
// so an id of another length would break it.
inline const std::string kMsgID = "01890a5d-ac96-774b-bcce-b302099a8057";
inline const std::string kCallID = "6f1c2a3e-9b7d-4e21-8a55-0c3d9e7f1a24";

inline std::unique_ptr<api::Command> sendAttachmentCommand() {
  auto cmd = std::make_unique<api::Command>();
  auto* send = cmd->mutable_send_attachment();
  send->set_conv_id("bob");
  send->set_kind(api::MSG_IMAGE);
  // The explicit length keeps the two trailing zero bytes; built from the bare literal, the string
  // would stop after 8 bytes.
  send->set_data(std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  send->set_file_name("photo.png");
  send->set_mime("image/png");
  send->set_width(640);
  send->set_height(480);
  send->set_thumbnail(std::string(16, '\x7f'));
  // Eight ASCII characters and two three-byte UTF-8 sequences, 14 bytes in all.
  send->set_caption("holiday \xe5\x81\x87\xe6\x97\xa5");
  return cmd;
}

inline std::unique_ptr<api::Command> setProxyCommand() {
  auto cmd = std::make_unique<api::Command>();
  auto* proxy = cmd->mutable_set_proxy();
  proxy->set_enabled(true);
  proxy->set_host("127.0.0.1");
  proxy->set_port(1080);
  proxy->set_username("alice");
  // Setting an empty string still counts as setting: this field tracks presence, so it is written
  // with length zero and has_password() is true after decoding. Without the call the field would
  // be absent.
  proxy->set_password("");
  return cmd;
}

inline std::unique_ptr<api::Result> messageResult() {
  auto result = std::make_unique<api::Result>();
  auto* msg = result->mutable_message();
  msg->set_msg_id(kMsgID);
  msg->set_conv_id(kGroup);
  msg->set_sender("alice");
  msg->set_sent_ts(1700000000123);
  msg->set_mine(true);
  msg->set_kind(api::MSG_VOICE);
  msg->set_status(api::STATUS_SENDING);
  auto* att = msg->mutable_attachment();
  att->set_file_name("voice.qrlv");
  att->set_mime("audio/x-quorl-voice");
  att->set_size(4096);
  att->set_duration_ms(2500);
  // The first byte is zero, so the length of 4 has to be given; otherwise the string would be
  // empty.
  att->set_waveform(std::string("\x00\x10\x40\xff", 4));
  att->set_downloaded(true);
  return result;
}

inline std::unique_ptr<api::Event> callStateEvent() {
  auto event = std::make_unique<api::Event>();
  auto* changed = event->mutable_call_state();
  auto* call = changed->mutable_call();
  call->set_call_id(kCallID);
  call->set_conv_id(kGroup);
  call->set_group(true);
  call->set_caller("carol");
  call->set_state(api::CALL_ENDED);
  call->add_participants("bob");
  // Repeated fields keep duplicates and order, so the decoded call must list two participants, not
  // one.
  call->add_participants("bob");
  changed->set_reason("hangup");
  return event;
}

inline std::unique_ptr<wire::Frame> sendRequestFrame() {
  auto frame = std::make_unique<wire::Frame>();
  frame->set_req_id(2);
  auto* send = frame->mutable_request()->mutable_send();
  send->set_msg_id(kMsgID);
  send->add_recipients("bob");
  for (const auto& device : {kDeviceA, kDeviceB}) {
    auto* target = send->add_targets();
    target->set_username("bob");
    target->set_device_id(device);
    target->set_type(wire::ENVELOPE_RATCHET);
    // Hand-encoded bytes: field 1 with length 3 (hdr), then field 2 with length 2 (ct), 9 bytes in
    // all. The literal has to be split before ct, because c is a hex digit and would be read as
    // part of the escape.
    target->set_ciphertext(
        std::string("\x0a\x03"
                    "hdr"
                    "\x12\x02"
                    "ct"));
  }
  return frame;
}

// Builds the inner message first, because the envelope carries it as opaque bytes: it is
// serialized into ciphertext, and a reader has to parse it in a second step.
inline std::unique_ptr<wire::Frame> deliverPushFrame() {
  content::PreKeyMessage prekey;
  prekey.set_spk_id(7);
  prekey.set_opk_id(42);
  // An ordinary bool field, despite the accessor-like name. opk_id has no presence of its own, so
  // without this flag an id of 0 would look the same as none.
  prekey.set_has_opk(true);
  prekey.set_ek_pub(std::string(32, '\x05'));
  prekey.mutable_message()->set_header(std::string(40, '\x06'));
  prekey.mutable_message()->set_ciphertext(std::string(300, '\x07'));

  auto frame = std::make_unique<wire::Frame>();
  auto* envelope = frame->mutable_push()->mutable_deliver();
  envelope->set_msg_id(kMsgID);
  envelope->set_from_user("bob");
  envelope->set_from_device(kDeviceB);
  envelope->set_type(wire::ENVELOPE_PREKEY);
  envelope->set_ciphertext(prekey.SerializeAsString());
  envelope->set_server_ts(1700000000999);
  return frame;
}

inline std::unique_ptr<wire::Frame> devicesResponseFrame() {
  auto frame = std::make_unique<wire::Frame>();
  frame->set_req_id(3);
  auto* users = frame->mutable_response()->mutable_devices()->add_users();
  users->set_username("bob");
  // The keys of 32 bytes and the signature of 64 have the sizes that VerifyDeviceRecord requires,
  // but their content is filler: nothing here was signed.
  users->set_ik_sign_pub(std::string(32, '\x01'));
  auto* device = users->add_devices();
  device->set_device_id(kDeviceB);
  device->set_device_key_pub(std::string(32, '\x02'));
  device->set_device_dh_pub(std::string(32, '\x03'));
  device->set_sig_add_dev(std::string(64, '\x04'));
  return frame;
}

inline std::unique_ptr<wire::Frame> errorResponseFrame() {
  auto frame = std::make_unique<wire::Frame>();
  frame->set_req_id(4);
  // The error code and its text are plain fields beside the one-of, so choosing the
  // device_mismatch body below does not clear them.
  frame->mutable_response()->set_error(wire::ERR_DEVICE_MISMATCH);
  frame->mutable_response()->set_error_message("targets do not match");
  auto* mismatch = frame->mutable_response()->mutable_device_mismatch();
  mismatch->add_missing()->set_username("bob");
  mismatch->add_stale()->set_device_id(kDeviceA);
  return frame;
}

inline std::unique_ptr<content::Content> attachmentContent() {
  auto c = std::make_unique<content::Content>();
  auto* att = c->mutable_attachment();
  att->set_kind(content::ATTACHMENT_IMAGE);
  att->set_blob_id("blob-1");
  att->set_key(std::string(32, '\x09'));
  att->set_size(20971520);
  att->set_file_name("photo.png");
  att->set_mime("image/png");
  att->set_width(640);
  att->set_height(480);
  att->set_thumbnail(std::string(64, '\x0a'));
  att->set_caption("look");
  c->set_conv_id("bob");
  c->set_sent_by_me(true);
  c->set_sent_ts(1700000000123);
  return c;
}

inline std::unique_ptr<content::Content> mediaKeyContent() {
  auto c = std::make_unique<content::Content>();
  auto* signal = c->mutable_call();
  signal->set_call_id(kCallID);
  // 255 and 65535 are the largest values of 8 and 16 bits; as varints they take two and three
  // bytes.
  signal->mutable_media_key()->set_index(255);
  signal->mutable_media_key()->set_generation(65535);
  signal->mutable_media_key()->set_key(std::string(32, '\x0b'));
  c->set_sent_ts(1700000000456);
  return c;
}

inline std::unique_ptr<content::Content> historyChunkContent() {
  auto c = std::make_unique<content::Content>();
  auto* chunk = c->mutable_history()->mutable_chunk();
  // This is the default value of a field without presence, so nothing is encoded for it.
  chunk->set_for_cursor("");
  // The cursor joins the sent_ts and msg_id of the message stored below with a colon; keep the
  // three in step.
  chunk->set_next_cursor("1700000000123:" + kMsgID);
  chunk->set_total(2);
  auto* stored = chunk->add_messages();
  stored->set_msg_id(kMsgID);
  stored->set_conv_id(kGroup);
  stored->set_sender_user("alice");
  stored->set_sender_device(kDeviceA);
  stored->set_sent_ts(1700000000123);
  stored->set_body("hi");
  stored->set_content(attachmentContent()->SerializeAsString());
  return c;
}

inline std::unique_ptr<content::Content> groupStateContent() {
  auto c = std::make_unique<content::Content>();
  auto* state = c->mutable_group_ctrl()->mutable_state();
  state->set_group_id(kGroup);
  state->set_name("Friends");
  state->set_creator("alice");
  state->add_members("alice");
  state->add_members("bob");
  state->set_version(3);
  state->set_signer_device(kDeviceA);
  state->set_sig(std::string(64, '\x0c'));
  return c;
}

// Builds fresh messages on each call and hands them to the caller. The entries are pushed one by
// one because a braced vector initializer would have to copy them, which a Sample does not allow.
// The round-trip test loops over this list, so a new entry is tested with no further change.
inline std::vector<Sample> samples() {
  std::vector<Sample> all;
  all.push_back({"api_command_send_attachment", sendAttachmentCommand()});
  all.push_back({"api_command_set_proxy", setProxyCommand()});
  all.push_back({"api_result_message", messageResult()});
  all.push_back({"api_event_call_state", callStateEvent()});
  all.push_back({"wire_frame_send", sendRequestFrame()});
  all.push_back({"wire_frame_deliver", deliverPushFrame()});
  all.push_back({"wire_frame_devices", devicesResponseFrame()});
  all.push_back({"wire_frame_mismatch", errorResponseFrame()});
  all.push_back({"content_attachment", attachmentContent()});
  all.push_back({"content_media_key", mediaKeyContent()});
  all.push_back({"content_history_chunk", historyChunkContent()});
  all.push_back({"content_group_state", groupStateContent()});
  return all;
}

}  // namespace quorl::protosamples
