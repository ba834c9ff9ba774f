// Attachments, stickers and voice notes against the scripted server: the checks of the send operations, the
// outbox held back while an upload runs, the pieces and progress of a transfer, and what a receiver makes of
// pointers, stickers and every way a download can end.

#include <gtest/gtest.h>

#include "core/attach/attach.h"
#include "core/engine/engine_testing.h"
#include "core/voice/voice.h"

namespace quorl::engine {
namespace {

using test::bg;
using test::Dev;
using test::t0;

class AttachTest : public ::testing::Test {
 protected:
  FakeHub hub;
  Dev alice{hub, newAccount("alice"), t0()};
  Dev bob{hub, newAccount("bob"), t0()};

  void SetUp() override { alice.startDirect("bob"); }

  static AttachmentSpec file(std::span<const uint8_t> data, std::string_view name = "a.pdf") {
    AttachmentSpec s;
    s.kind = apipb::MSG_FILE;
    s.data = data;
    s.fileName = name;
    s.mime = "application/pdf";
    return s;
  }

  // Sends, flushes, lets the upload run to its end and its outcome job run, then flushes again.
  store::Message sendAndUpload(Dev& d, const AttachmentSpec& spec, const std::string& conv = "bob") {
    auto m = d.eng->SendAttachment(bg(), conv, spec);
    EXPECT_TRUE(m) << m.error().text();
    d.peer().takeFlushRequest();
    d.peer().flush(bg());
    d.peer().waitTransfers();
    d.peer().runJobs(bg());
    EXPECT_TRUE(d.peer().takeFlushRequest());
    d.peer().flush(bg());
    return m ? *m : store::Message{};
  }

  // Delivers to bob and lets every download he starts run to its end.
  void deliverAndDownload(Dev& d) {
    d.deliver();
    d.peer().waitTransfers();
    d.peer().runJobs(bg());
  }

  // A pointer sent straight to bob as content from alice.
  std::string sendPointer(const content::Attachment& a) {
    content::Content c;
    c.set_sent_ts(1'700'000'000'500);
    *c.mutable_attachment() = a;
    const std::string id = alice.peer().newMsgID();
    EXPECT_FALSE(alice.peer().sendFanout(bg(), id, {"bob"}, bytes(c.SerializeAsString())));
    return id;
  }

  content::Attachment uploadedPointer(std::span<const uint8_t> data, content::AttachmentKind kind) {
    auto sealed = attach::Encrypt(data);
    EXPECT_TRUE(sealed);
    {
      std::lock_guard lk(hub.mu_);
      auto& b = hub.blobs["blob-x" + std::to_string(hub.blobs.size())];
      b.size = sealed->blob.size();
      b.data = str(sealed->blob);
      b.finished = true;
    }
    content::Attachment a;
    a.set_kind(kind);
    a.set_blob_id("blob-x" + std::to_string(hub.blobs.size() - 1));
    a.set_key(std::string(sealed->key.view()));
    a.set_size(data.size());
    return a;
  }

  std::optional<store::Message> bobsMessage(const std::string& id) {
    for (auto& m : bob.messages("alice")) {
      if (m.id == id) return m;
    }
    return std::nullopt;
  }
};

TEST_F(AttachTest, SendChecksStoreNothingOnFailure) {
  // Exactly 20 MiB goes through whole in the stand-in test; here only the byte beyond is refused.
  const base::Bytes one(1, 7), over(attach::kMaxSize + 1, 1);
  const base::Bytes thumb(16'384, 1), bigThumb(16'385, 1), wave(64, 1), bigWave(65, 1);
  const std::string name255(255, 'n'), name256(256, 'n'), mime129(129, 'm'), caption4097(4097, 'c');
  const std::string badUtf8 = "\xff";
  struct Case {
    const char* name;
    std::function<void(AttachmentSpec&)> change;
    bool ok;
  } cases[] = {
      {"one byte", [](AttachmentSpec&) {}, true},
      {"255-byte name, 16 KiB thumbnail, 64-byte waveform",
       [&](AttachmentSpec& s) {
         s.fileName = name255;
         s.thumbnail = thumb;
         s.waveform = wave;
       },
       true},
      {"empty", [](AttachmentSpec& s) { s.data = {}; }, false},
      {"20 MiB and a byte", [&](AttachmentSpec& s) { s.data = over; }, false},
      {"256-byte name", [&](AttachmentSpec& s) { s.fileName = name256; }, false},
      {"129-byte type", [&](AttachmentSpec& s) { s.mime = mime129; }, false},
      {"bigger thumbnail", [&](AttachmentSpec& s) { s.thumbnail = bigThumb; }, false},
      {"longer waveform", [&](AttachmentSpec& s) { s.waveform = bigWave; }, false},
      {"longer caption", [&](AttachmentSpec& s) { s.caption = caption4097; }, false},
      {"bad name", [&](AttachmentSpec& s) { s.fileName = badUtf8; }, false},
      {"bad type", [&](AttachmentSpec& s) { s.mime = badUtf8; }, false},
      {"bad caption", [&](AttachmentSpec& s) { s.caption = badUtf8; }, false},
      {"a text", [](AttachmentSpec& s) { s.kind = apipb::MSG_TEXT; }, false},
      {"a sticker", [](AttachmentSpec& s) { s.kind = apipb::MSG_STICKER; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = file(one);
    c.change(spec);
    const size_t before = alice.messages("bob").size();
    auto m = alice.eng->SendAttachment(bg(), "bob", spec);
    alice.peer().takeFlushRequest();
    if (c.ok) {
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_TRUE(m->mine);
      EXPECT_TRUE(m->downloaded);
      EXPECT_EQ(m->status, store::MessageStatus::Sending);
      EXPECT_EQ(alice.messages("bob").size(), before + 1);
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(base::ErrInvalidArgument));
    EXPECT_EQ(m.error().text(),
              "invalid argument: invalid attachment (1 byte..20 MiB, thumbnail <= 16 KiB, caption <= 4 KiB)");
    EXPECT_EQ(alice.messages("bob").size(), before);
  }
  auto unknown = alice.eng->SendAttachment(bg(), "nobody", file(one));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "invalid argument: unknown conversation");
}

TEST_F(AttachTest, StickerChecks) {
  const std::string b64(64, 'p'), b65(65, 'p'), e32(32, 'e'), e33(33, 'e');
  struct Case {
    std::string pack, id, emoji;
    bool ok;
  } cases[] = {
      {"basic", "s01", "", true},   {b64, b64, e32, true},          {"", "s01", "x", false},
      {"basic", "", "x", false},    {b65, "s01", "x", false},       {"basic", b65, "x", false},
      {"basic", "s01", e33, false}, {"basic", "s\xff", "x", false},
  };
  for (const auto& c : cases) {
    auto m = alice.eng->SendSticker(bg(), "bob", c.pack, c.id, c.emoji);
    alice.peer().takeFlushRequest();
    EXPECT_EQ(bool(m), c.ok) << c.pack.size() << " " << c.id.size() << " " << c.emoji.size();
    if (!m) {
      EXPECT_EQ(m.error().text(), "invalid argument: invalid sticker");
    }
  }
  alice.peer().flush(bg());
  EXPECT_EQ(alice.outboxRows(), 0u);
  bob.deliver();
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& row : bob.messages("alice")) {
    auto api = MsgToAPI(row);
    EXPECT_EQ(api.kind(), apipb::MSG_STICKER);
    EXPECT_EQ(api.text(), api.sticker().emoji());
    got.insert({api.sticker().pack(), api.sticker().emoji()});
  }
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"basic", ""}, {b64, e32}}));
}

// An upload of S sealed bytes writes ceil(S / 512 KiB) pieces at their offsets, each followed by its progress
// event; the flush that meets the upload waits behind it and starts no second one, and the text queued after
// it goes out only after it.
TEST_F(AttachTest, FlushWaitsForTheUploadThenSendsThePointer) {
  base::Bytes data(1'300'000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  auto m = alice.eng->SendAttachment(bg(), "bob", file(data, "big.bin"));
  ASSERT_TRUE(m) << m.error().text();
  alice.send("bob", "after the file");
  alice.peer().flush(bg());
  alice.peer().flush(bg());  // the upload still runs, or its outcome is not in yet: no second one
  alice.peer().waitTransfers();
  EXPECT_EQ(alice.net->count(wire::Request::kBlobCreate), 1u);
  EXPECT_EQ(alice.net->count(wire::Request::kSend), 0u);
  EXPECT_EQ(alice.outboxRows(), 2u);

  const size_t sealed = attach::SealedSize(data.size());
  std::vector<uint64_t> offsets;
  for (const auto& w : alice.net->sent(wire::Request::kBlobWrite)) {
    offsets.push_back(w.blob_write().offset());
    EXPECT_LE(w.blob_write().data().size(), kBlobPiece);
  }
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 524'288, 1'048'576}));
  std::vector<uint64_t> done;
  for (const auto& e : alice.ofCase(apipb::Event::kAttachmentProgress)) {
    EXPECT_EQ(e.attachment_progress().msg_id(), m->id);
    EXPECT_EQ(e.attachment_progress().total(), sealed);
    done.push_back(e.attachment_progress().done());
  }
  EXPECT_EQ(done, (std::vector<uint64_t>{524'288, 1'048'576, sealed}));
  EXPECT_EQ(alice.net->count(wire::Request::kBlobFinish), 1u);

  alice.peer().runJobs(bg());
  EXPECT_TRUE(alice.peer().takeFlushRequest());
  alice.peer().flush(bg());
  EXPECT_EQ(alice.outboxRows(), 0u);
  auto sends = alice.net->sent(wire::Request::kSend);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].send().msg_id(), m->id);
  auto rows = alice.messages("bob");
  ASSERT_EQ(rows.size(), 2u);
  // Both carry the same time here: the file is the one whose id it got.
  if (rows[0].id != m->id) std::swap(rows[0], rows[1]);
  EXPECT_EQ(rows[0].status, store::MessageStatus::Sent);
  auto p = pointer(rows[0]);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->blob_id().empty());
  EXPECT_EQ(p->key().size(), 32u);

  // Bob sees a file row and downloads nothing until asked; then the bytes arrive whole.
  bob.deliver();
  auto got = bobsMessage(m->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, store::MessageKind::File);
  EXPECT_EQ(got->label, "big.bin");
  EXPECT_FALSE(got->downloaded);
  EXPECT_EQ(bob.net->count(wire::Request::kBlobRead), 0u);
  bob.take();
  ASSERT_FALSE(bob.eng->DownloadAttachment(bg(), m->id));
  bob.peer().waitTransfers();
  bob.peer().runJobs(bg());
  EXPECT_EQ(bob.net->count(wire::Request::kBlobRead), 3u);
  bob.inTx([&](store::Tx& t) -> Error {
    auto stored = t.attachmentData(m->id);
    if (!stored) return stored.error();
    EXPECT_EQ(*stored, data);
    return Error();
  });
  auto updated = bob.ofCase(apipb::Event::kMessageUpdated);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_TRUE(updated[0].message_updated().message().attachment().downloaded());
  EXPECT_EQ(bob.ofCase(apipb::Event::kAttachmentProgress).back().attachment_progress().done(), sealed);

  // Asking again does nothing; a text is no attachment; offline nothing starts.
  bob.take();
  EXPECT_FALSE(bob.eng->DownloadAttachment(bg(), m->id));
  bob.peer().waitTransfers();
  EXPECT_EQ(bob.peer().runJobs(bg()), 0u);
  EXPECT_TRUE(bob.take().empty());
  auto text = bob.eng->DownloadAttachment(bg(), rows[1].id);
  EXPECT_EQ(text.text(), "invalid argument: not an attachment");
  EXPECT_EQ(bob.eng->DownloadAttachment(bg(), "nope").text(), "invalid argument: unknown message");
  bob.net->connected = false;
  EXPECT_TRUE(bob.eng->DownloadAttachment(bg(), m->id).is(ErrOffline));
}

// A failed upload goes back to the start: the flush counts it, the retry timer is armed and the next flush
// uploads afresh, with a new blob and key.
TEST_F(AttachTest, AFailedUploadStartsAgain) {
  const base::Bytes data(10'000, 3);
  auto m = alice.eng->SendAttachment(bg(), "bob", file(data));
  ASSERT_TRUE(m);
  alice.net->fail(wire::Request::kBlobWrite, wire::ERR_OK);  // the connection drops under the first piece
  alice.peer().flush(bg());
  alice.peer().waitTransfers();
  alice.peer().runJobs(bg());
  EXPECT_EQ(alice.logged("attachment upload failed; will retry"), 1u);
  // The failure comes back to the flush, which counts it against the item and arms the retry.
  EXPECT_TRUE(alice.peer().takeFlushRequest());
  alice.peer().flush(bg());
  EXPECT_TRUE(alice.peer().retryArmed());
  EXPECT_TRUE(pointer(alice.messages("bob")[0])->blob_id().empty());

  alice.timers->fire();
  alice.peer().runJobs(bg());  // the retry's flush starts the upload again
  alice.peer().waitTransfers();
  alice.peer().runJobs(bg());
  alice.peer().flush(bg());
  EXPECT_EQ(alice.net->count(wire::Request::kBlobCreate), 2u);
  EXPECT_EQ(alice.outboxRows(), 0u);
  EXPECT_EQ(alice.messages("bob")[0].status, store::MessageStatus::Sent);
  EXPECT_EQ(alice.net->count(wire::Request::kSend), 1u);
}

TEST_F(AttachTest, VoiceNoteRoundTrip) {
  std::vector<int16_t> samples(48'000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i % 96) * 300 - 14'000);
  auto m = alice.eng->SendVoice(bg(), "bob", samples);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->kind, store::MessageKind::Voice);
  EXPECT_EQ(m->label, "voice.qrlv");
  alice.peer().flush(bg());
  alice.peer().waitTransfers();
  alice.peer().runJobs(bg());
  alice.peer().flush(bg());

  deliverAndDownload(bob);  // voice notes download on arrival
  auto got = bobsMessage(m->id);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->downloaded);
  auto api = MsgToAPI(*got);
  EXPECT_EQ(api.attachment().duration_ms(), 1000u);
  EXPECT_EQ(api.attachment().waveform().size(), 64u);
  EXPECT_EQ(api.attachment().mime(), "audio/x-quorl-voice");

  auto none = alice.eng->SendVoice(bg(), "bob", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "invalid argument: voice: invalid data: duration must be 1 sample..5 min");
}

// What a receiver makes of pointers: refused ones leave nothing, an unknown kind shows its caption, numbers a
// screen lays out are bounded, images download at once and files wait.
TEST_F(AttachTest, ReceivedPointers) {
  const base::Bytes img(3000, 9);
  struct Case {
    const char* name;
    std::function<void(content::Attachment&)> change;
    std::optional<store::MessageKind> kind;  // none: no message
  } cases[] = {
      {"image", [](content::Attachment&) {}, store::MessageKind::Image},
      {"31-byte key", [](content::Attachment& a) { a.mutable_key()->pop_back(); }, std::nullopt},
      {"65-byte blob id", [](content::Attachment& a) { a.set_blob_id(std::string(65, 'b')); }, std::nullopt},
      {"no blob id", [](content::Attachment& a) { a.clear_blob_id(); }, std::nullopt},
      {"larger than 20 MiB", [](content::Attachment& a) { a.set_size(attach::kMaxSize + 1); }, std::nullopt},
      {"unknown kind",
       [](content::Attachment& a) {
         a.set_kind(static_cast<content::AttachmentKind>(7));
         a.set_caption("see this");
       },
       store::MessageKind::Text},
      {"huge numbers",
       [](content::Attachment& a) {
         a.set_width(4'000'000'000u);
         a.set_height(70'000);
         a.set_duration_ms(4'000'000'000u);
         a.set_waveform(std::string(200, '\x7f'));
       },
       store::MessageKind::Image},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = uploadedPointer(img, content::ATTACHMENT_IMAGE);
    c.change(p);
    const std::string id = sendPointer(p);
    bob.take();
    deliverAndDownload(bob);
    EXPECT_EQ(hub.acks("bob", bob.id).back(), id);
    auto got = bobsMessage(id);
    if (!c.kind) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, *c.kind);
    if (got->kind == store::MessageKind::Text) {
      EXPECT_EQ(got->body, "see this");
      continue;
    }
    EXPECT_TRUE(got->downloaded);
    auto api = MsgToAPI(*got);
    EXPECT_LE(api.attachment().width(), 65'535u);
    EXPECT_LE(api.attachment().height(), 65'535u);
    EXPECT_LE(api.attachment().duration_ms(), 300'000u);
    EXPECT_LE(api.attachment().waveform().size(), 64u);
  }
  // A file waits for a request.
  auto p = uploadedPointer(img, content::ATTACHMENT_FILE);
  const std::string id = sendPointer(p);
  deliverAndDownload(bob);
  EXPECT_FALSE(bobsMessage(id)->downloaded);
  // A zero-length file is taken in, and downloads to nothing.
  const std::string emptyId = sendPointer(uploadedPointer({}, content::ATTACHMENT_FILE));
  bob.deliver();
  ASSERT_FALSE(bob.eng->DownloadAttachment(bg(), emptyId));
  bob.peer().waitTransfers();
  bob.peer().runJobs(bg());
  auto empty = bobsMessage(emptyId);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->downloaded);
  EXPECT_FALSE(empty->attFailed);
}

// Every way a download can end: gone from the server and undecryptable blobs fail for good (and may be asked
// for again), a dropped connection leaves the row as it was and starts again after the next connection.
TEST_F(AttachTest, DownloadOutcomes) {
  const base::Bytes data(2000, 5);
  struct Case {
    const char* name;
    std::function<void(content::Attachment&)> change;
    std::function<void()> serverFault;
    bool failed;
  } cases[] = {
      {"missing blob", [](content::Attachment& a) { a.set_blob_id("gone"); }, [] {}, true},
      {"another key", [](content::Attachment& a) { a.set_key(std::string(32, 'k')); }, [] {}, true},
      {"announced larger", [](content::Attachment& a) { a.set_size(a.size() + 1); }, [] {}, true},
      {"announced smaller", [](content::Attachment& a) { a.set_size(a.size() - 1); }, [] {}, true},
      {"tampered blob",
       [&](content::Attachment& a) {
         std::lock_guard lk(hub.mu_);
         hub.blobs[a.blob_id()].data[50] ^= 1;
       },
       [] {}, true},
      {"cut blob",
       [&](content::Attachment& a) {
         std::lock_guard lk(hub.mu_);
         hub.blobs[a.blob_id()].data.resize(1000);
       },
       [] {}, true},
      {"dropped connection", [](content::Attachment&) {},
       [&] { bob.net->fail(wire::Request::kBlobRead, wire::ERR_OK); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = uploadedPointer(data, content::ATTACHMENT_FILE);
    c.change(p);
    const std::string id = sendPointer(p);
    bob.deliver();
    bob.take();
    c.serverFault();
    ASSERT_FALSE(bob.eng->DownloadAttachment(bg(), id));
    bob.peer().waitTransfers();
    bob.peer().runJobs(bg());
    auto got = bobsMessage(id);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->downloaded);
    EXPECT_EQ(got->attFailed, c.failed);
    auto updated = bob.ofCase(apipb::Event::kMessageUpdated);
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0].message_updated().message().attachment().failed(), c.failed);
    EXPECT_FALSE(updated[0].message_updated().message().attachment().downloaded());
    if (c.failed) {
      // A failed download may be asked for again; it fails the same way.
      bob.take();
      ASSERT_FALSE(bob.eng->DownloadAttachment(bg(), id));
      bob.peer().waitTransfers();
      bob.peer().runJobs(bg());
      EXPECT_EQ(bob.ofCase(apipb::Event::kMessageUpdated).size(), 1u);
      continue;
    }
    EXPECT_EQ(bob.logged("attachment download failed"), 1u);
    // The next connection picks it up where the person left it.
    bob.peer().onConnected(bg());
    bob.peer().waitTransfers();
    bob.peer().runJobs(bg());
    EXPECT_TRUE(bobsMessage(id)->downloaded);
  }
}

}  // namespace
}  // namespace quorl::engine
