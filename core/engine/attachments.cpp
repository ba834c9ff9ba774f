// Attachments, stickers and voice notes. An attachment's message is stored with its bytes at once and queued
// as an "attach" outbox item; the item is held back while a transfer thread seals the bytes and uploads the
// blob, and goes out with the blob's id and key once the upload is done. Received images and voice notes are
// downloaded on arrival, files on request, each by a transfer thread of its own; at most kMaxDownloads run at
// once and the others wait in line, however many a peer sends. Transfer threads share nothing with the engine
// but their arguments: they call the server, emit progress straight to the sink and hand their outcome back as
// a job.

#include <algorithm>

#include "core/attach/attach.h"
#include "core/base/encoding.h"
#include "core/base/scope.h"
#include "core/cryptox/cryptox.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"
#include "core/transport/auth.h"
#include "core/voice/voice.h"
#include "proto/fields.h"

namespace quorl::engine {

using base::errorf;

namespace {

// Kinds that carry no attachment give nullopt, which SendAttachment turns into an invalid
// argument.
std::optional<content::AttachmentKind> attachmentKind(apipb::MessageKind kind) {
  switch (kind) {
    case apipb::MSG_FILE:
      return content::ATTACHMENT_FILE;
    case apipb::MSG_IMAGE:
      return content::ATTACHMENT_IMAGE;
    case apipb::MSG_VOICE:
      return content::ATTACHMENT_VOICE;
    default:
      return std::nullopt;
  }
}

// A peer may send a kind this build does not know; nullopt lets attachmentMessage fall back to a
// text row.
std::optional<store::MessageKind> messageKind(content::AttachmentKind kind) {
  switch (kind) {
    case content::ATTACHMENT_FILE:
      return store::MessageKind::File;
    case content::ATTACHMENT_IMAGE:
      return store::MessageKind::Image;
    case content::ATTACHMENT_VOICE:
      return store::MessageKind::Voice;
    default:
      return std::nullopt;
  }
}

// Stickers are left out although their rows use `extra` too: it holds a Sticker there, which
// pointer() must not parse as an Attachment.
bool isAttachment(store::MessageKind k) {
  return k == store::MessageKind::File || k == store::MessageKind::Image || k == store::MessageKind::Voice;
}

// Both numbers count sealed bytes, as sent over the connection, so the total is not the size of
// the file itself.
apipb::Event progress(const std::string& msgId, uint64_t done, uint64_t total) {
  apipb::Event ev;
  auto* p = ev.mutable_attachment_progress();
  p->set_msg_id(msgId);
  p->set_done(done);
  p->set_total(total);
  return ev;
}

Error invalidAttachment() {
  return errorf("%w: invalid attachment (1 byte..20 MiB, thumbnail <= 16 KiB, caption <= 4 KiB)",
                Error(base::ErrInvalidArgument));
}

// The result may contain the blob's key in the clear, so callers wipe the string once they have
// copied it.
std::string serialize(const google::protobuf::MessageLite& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

}  // namespace

// ---- records ----

std::optional<store::Message> attachmentMessage(const content::Attachment& a) {
  // These fields come from a peer, so they are checked before a row is built. Unlike the pointer
  // SendAttachment makes, a received one must already name its blob and carry a key of the exact
  // length.
  if (a.blob_id().empty() || a.blob_id().size() > kMaxBlobID || a.key().size() != attach::kKeySize ||
      a.size() > attach::kMaxSize || a.thumbnail().size() > kMaxThumbnail || !validText(a.caption(), kMaxCaption) ||
      !validText(a.file_name(), kMaxFileName) || !validText(a.mime(), kMaxMime)) {
    return std::nullopt;
  }
  content::Attachment kept = a;
  // The waveform is drawn as 64 bars; anything beyond them is a peer's excess, not a reason to lose the note.
  if (kept.waveform().size() > kMaxWaveform) kept.mutable_waveform()->resize(kMaxWaveform);
  store::Message m;
  m.body = kept.caption();
  if (auto kind = messageKind(kept.kind())) {
    m.kind = *kind;
    m.label = kept.file_name();
    // The whole pointer goes into the row, key included, because a download may start much later
    // and has only the row to work from.
    std::string extra = serialize(kept);
    m.extra = base::Bytes(extra.begin(), extra.end());
    base::secureZero(extra);
  } else {
    m.kind = store::MessageKind::Text;  // a kind from a newer version: its caption is what can be shown
  }
  protofields::wipeMessage(kept);
  return m;
}

// Used for sending and receiving alike, so a sticker we send has passed the same checks as one we
// accept. The pack and the sticker id must not be empty; the emoji may be.
std::optional<store::Message> stickerMessage(const content::Sticker& s) {
  auto field = [](const std::string& v) { return !v.empty() && validText(v, kMaxStickerField); };
  if (!field(s.pack()) || !field(s.sticker_id()) || !validText(s.emoji(), kMaxStickerEmoji)) return std::nullopt;
  store::Message m;
  m.kind = store::MessageKind::Sticker;
  m.body = s.emoji();
  std::string extra = serialize(s);
  m.extra = base::Bytes(extra.begin(), extra.end());
  base::secureZero(extra);
  return m;
}

// The two errors differ on purpose: a wrong kind is the caller's mistake, while an unreadable
// pointer is permanent, since a retry would read the same bytes. The result may hold the key, and
// wiping it is up to the caller.
base::Result<content::Attachment> pointer(const store::Message& m) {
  if (!isAttachment(m.kind)) return errorf("%w: not an attachment", Error(base::ErrInvalidArgument));
  content::Attachment a;
  if (!m.extra || !a.ParseFromArray(m.extra->data(), static_cast<int>(m.extra->size()))) {
    return errorf("%w: bad attachment pointer", Error(ErrPermanentSendFailure));
  }
  return a;
}

// ---- sending ----

Result<store::Message> Engine::SendAttachment(const Context& ctx, std::string_view convId, const AttachmentSpec& spec) {
  // All limits are checked before anything is stored or queued, so a refused attachment leaves no
  // row behind.
  auto kind = attachmentKind(spec.kind);
  if (!kind || spec.data.empty() || spec.data.size() > attach::kMaxSize || !validText(spec.fileName, kMaxFileName) ||
      !validText(spec.mime, kMaxMime) || spec.thumbnail.size() > kMaxThumbnail ||
      !validText(spec.caption, kMaxCaption) || spec.waveform.size() > kMaxWaveform) {
    return invalidAttachment();
  }
  // The blob id and key stay unset here. The empty blob id is how sendAttach later knows that the
  // upload has still to be done.
  content::Content k;
  auto* p = k.mutable_attachment();
  p->set_kind(*kind);
  // This is the size before sealing; the receiver's downloadBlob compares the opened bytes with
  // it.
  p->set_size(spec.data.size());
  p->set_file_name(std::string(spec.fileName));
  p->set_mime(std::string(spec.mime));
  p->set_width(spec.width);
  p->set_height(spec.height);
  p->set_thumbnail(str(spec.thumbnail));
  p->set_duration_ms(spec.durationMs);
  p->set_waveform(str(spec.waveform));
  p->set_caption(std::string(spec.caption));
  store::Message m;
  m.kind = *messageKind(*kind);
  m.body = std::string(spec.caption);
  m.label = std::string(spec.fileName);
  // The row gets its own copy of the pointer. setPointer completes that copy after the upload, and
  // sendAttach then puts it in place of the one in the queued content.
  std::string extra = serialize(*p);
  m.extra = base::Bytes(extra.begin(), extra.end());
  base::secureZero(extra);
  return sendChat(ctx, std::string(convId), std::move(k), spec.data, std::move(m));
}

Result<store::Message> Engine::SendVoice(const Context& ctx, std::string_view convId,
                                         std::span<const int16_t> samples) {
  auto note = voice::Encode(samples);
  if (!note) return errorf("%w: %v", Error(base::ErrInvalidArgument), note.error());
  // The encoded speech is wiped on each way out, after SendAttachment has returned.
  auto wipe = base::ScopeExit([&] { base::secureZero(note->container.data(), note->container.size()); });
  AttachmentSpec spec;
  spec.kind = apipb::MSG_VOICE;
  spec.data = note->container;
  spec.fileName = voice::kFileName;
  spec.mime = voice::kMime;
  spec.durationMs = note->durationMs;
  spec.waveform = note->waveform;
  return SendAttachment(ctx, convId, spec);
}

Result<store::Message> Engine::SendSticker(const Context& ctx, std::string_view convId, std::string_view pack,
                                           std::string_view stickerId, std::string_view emoji) {
  content::Content k;
  auto* s = k.mutable_sticker();
  s->set_pack(std::string(pack));
  s->set_sticker_id(std::string(stickerId));
  s->set_emoji(std::string(emoji));
  auto m = stickerMessage(*s);
  if (!m) return errorf("%w: invalid sticker", Error(base::ErrInvalidArgument));
  // A sticker has no bytes of its own to upload, so no data is passed along.
  return sendChat(ctx, std::string(convId), std::move(k), std::nullopt, std::move(*m));
}

// A new attachment passes through here at least twice. The first time its pointer has no blob id,
// so an upload starts and the item is held back; after uploaded() has stored the pointer, the next
// flush finds the id and sends. Because the id is in the store, a restart between the two does not
// upload again.
Error Engine::sendAttach(const Context& ctx, const OutboxItem& item) {
  std::optional<store::Message> msg;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto m = t.getMessage(item.msgId);
    if (!m) return m.error();
    msg = std::move(*m);
    return Error();
  });
  // A row that is gone will not return, so this is permanent; other store errors are passed on as
  // they are.
  if (err.is(store::ErrNotFound)) return errorf("%w: attachment message missing", Error(ErrPermanentSendFailure));
  if (err) return err;
  auto p = pointer(*msg);
  if (!p) return p.error();
  auto wipePointer = base::ScopeExit([&] { protofields::wipeMessage(*p); });
  if (p->blob_id().empty()) return startUpload(ctx, item.msgId);

  content::Content c;
  auto wipeQueued = base::ScopeExit([&] { protofields::wipeMessage(c); });
  // The content was queued before the blob existed. Its other fields are kept and only the
  // attachment is replaced by the stored pointer.
  if (!c.ParseFromArray(item.content.data(), static_cast<int>(item.content.size()))) {
    return errorf("%w: %v", Error(ErrPermanentSendFailure), Error::msg("cannot parse the queued content"));
  }
  *c.mutable_attachment() = *p;
  std::string ser = serialize(c);
  auto wipeContent = base::ScopeExit([&] { base::secureZero(ser); });
  if (!item.groupId.empty()) return sendGroup(ctx, item.msgId, item.groupId, bytes(ser));
  return sendFanout(ctx, item.msgId, item.recipients, bytes(ser));
}

// Each path returns an error. ErrUploadInProgress is the normal outcome: it tells the flush to
// hold the item back, not that something failed.
Error Engine::startUpload(const Context& ctx, const std::string& msgId) {
  if (uploads_.count(msgId)) return ErrUploadInProgress;
  // Looked at before the connection, so that a failed upload is answered with its own error even
  // when we are offline by now. Taking the entry out makes sure it is reported once.
  if (auto failed = uploadFailures_.extract(msgId)) return failed.mapped();  // the next flush starts afresh
  if (!net_ || !net_->Connected()) return offline();
  std::optional<base::SecretBytes> plain;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto data = t.attachmentData(msgId);
    if (!data) return data.error();
    plain.emplace(*data);
    base::secureZero(data->data(), data->size());
    return Error();
  });
  if (err.is(store::ErrNotFound)) return errorf("%w: attachment data missing", Error(ErrPermanentSendFailure));
  if (err) return err;
  // Marked before the thread starts, so another flush cannot begin a second upload of the same
  // message. The mark is removed in uploaded().
  uploads_.insert(msgId);
  // std::function needs a closure that can be copied, so the secret is held through a shared
  // pointer and there is one buffer to clear.
  auto data = std::make_shared<base::SecretBytes>(std::move(*plain));
  spawnTransfer([this, ctx, msgId, data] {
    auto sealed = attach::Encrypt(data->span());
    // The plain bytes are not needed once sealed, so they are cleared before the upload, which may
    // take long.
    data->clear();
    Error e;
    std::string blobId;
    auto key = std::make_shared<base::SecretBytes>();
    if (!sealed) {
      e = sealed.error();
    } else {
      *key = std::move(sealed->key);
      auto id = uploadBlob(ctx, msgId, sealed->blob);
      if (id) {
        blobId = std::move(*id);
      } else {
        e = id.error();
      }
    }
    // Queued on success, on a sealing error and on a refused upload alike. Without it the message
    // would stay in uploads_ and its item would be held back. The engine's own state is changed in
    // that job, not on this thread.
    enqueue([this, msgId, e, blobId, key](const Context& c) { uploaded(c, msgId, e, blobId, std::move(*key)); });
  });
  return ErrUploadInProgress;
}

// The server is asked to create the blob, take its pieces in order and finish it. Nothing is kept
// for resuming: a call that fails midway is followed by a new blob written from offset 0.
Result<std::string> Engine::uploadBlob(const Context& ctx, const std::string& msgId, std::span<const uint8_t> blob) {
  wire::Request create;
  create.mutable_blob_create()->set_size(blob.size());
  auto created = call(ctx, create);
  if (!created) return created.error();
  const std::string id = created->has_blob_created() ? created->blob_created().blob_id() : std::string();
  for (size_t off = 0; off < blob.size(); off += kBlobPiece) {
    // The last piece is whatever remains: a sealed blob of 1,300,000 bytes goes out as 524,288,
    // 524,288 and 251,424.
    const size_t n = std::min(kBlobPiece, blob.size() - off);
    wire::Request write;
    auto* w = write.mutable_blob_write();
    w->set_blob_id(id);
    w->set_offset(off);
    w->set_data(blob.data() + off, n);
    if (auto r = call(ctx, write); !r) return r.error();
    // Reported only after the server has accepted the piece. The last event has done equal to
    // total although the finish request is still to come.
    emitAsync(progress(msgId, off + n, blob.size()));
  }
  wire::Request finish;
  finish.mutable_blob_finish()->set_blob_id(id);
  // The id is returned only after this succeeds, so a pointer is not stored for a blob that was
  // left unfinished.
  if (auto r = call(ctx, finish); !r) return r.error();
  return id;
}

void Engine::uploaded(const Context& ctx, const std::string& msgId, Error err, std::string blobId,
                      base::SecretBytes key) {
  // Removed before kick(), or the flush would still be told that the upload is running.
  uploads_.erase(msgId);
  // Failing to store the pointer counts as a failed upload: the key would be lost, so the file has
  // to be sealed and uploaded again.
  if (!err) err = setPointer(ctx, msgId, blobId, key);
  key.clear();
  if (!err) {
    kick();
    return;
  }
  log_.info("attachment upload failed; will retry", {{"err", err}});
  // The flush answers for it: it counts the failure against the item, or drops the item when the server
  // refuses the blob for good, so that an upload that keeps failing never holds later rows back unseen.
  uploadFailures_[msgId] = std::move(err);
  kick();
}

// Reading and writing happen in one transaction. The name, thumbnail and other fields survive, and
// the blob id and key appear together, so sendAttach cannot find one without the other.
Error Engine::setPointer(const Context& ctx, const std::string& msgId, const std::string& blobId,
                         const base::SecretBytes& key) {
  return tx(ctx, [&](store::Tx& t) -> Error {
    auto m = t.getMessage(msgId);
    if (!m) return m.error();
    auto p = pointer(*m);
    if (!p) return p.error();
    p->set_blob_id(blobId);
    p->set_key(std::string(key.view()));
    std::string extra = serialize(*p);
    base::secureZero(*p->mutable_key());
    Error e = t.setMessageExtra(msgId, bytes(extra));
    base::secureZero(extra);
    return e;
  });
}

// ---- receiving ----

Error Engine::applyRichChat(store::Tx& t, const wire::Envelope& env, const content::Content& c, Effects& fx) {
  // Content with neither of the two yields an empty attachment, which fails the blob id check and
  // is dropped below.
  auto m = c.has_sticker() ? stickerMessage(c.sticker()) : attachmentMessage(c.attachment());
  // Dropping it counts as success: the same content would be just as invalid next time, and an
  // error would fail the caller's transaction.
  if (!m) {
    log_.info("incoming: invalid attachment or sticker dropped", {{"from", env.from_user()}, {"msg_id", env.msg_id()}});
    return Error();
  }
  return applyChat(t, env, c, fx, std::move(*m));
}

// Success means that the download was started, queued or found unnecessary. Its outcome comes
// later as an update of the message.
Error Engine::DownloadAttachment(const Context& ctx, std::string_view msgId) {
  std::optional<store::Message> msg;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto m = t.getMessage(msgId);
    if (!m) return m.error();
    msg = std::move(*m);
    return Error();
  });
  if (err.is(store::ErrNotFound)) return errorf("%w: unknown message", Error(base::ErrInvalidArgument));
  if (err) return err;
  // Parsed here only so that a message without a usable attachment is refused with an error.
  // startDownload reads the pointer again, so this copy of the key is wiped at once.
  auto p = pointer(*msg);
  if (!p) return p.error();
  base::secureZero(*p->mutable_key());
  // Someone is waiting for an answer, so being offline is reported; startDownload itself would
  // just note the message for later.
  if (!net_ || !net_->Connected()) return offline();
  startDownload(ctx, msg->id, /*requested=*/true);
  return Error();
}

// Requests, automatic downloads, resumed ones and the queue all come through here. It returns
// nothing, so store errors are only logged. Paths that start no transfer wipe the key, and a later
// start reads it from the store again.
void Engine::startDownload(const Context& ctx, const std::string& msgId, bool requested) {
  if (downloads_.count(msgId)) return;
  std::optional<content::Attachment> p;
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto m = t.getMessage(msgId);
    if (!m && !m.error().is(store::ErrNotFound)) return m.error();
    // Only `downloaded` is tested, not whether an earlier attempt failed, so a failed attachment
    // can be asked for again.
    if (m && !m->downloaded) {
      auto ptr = pointer(*m);
      if (ptr && !ptr->blob_id().empty()) {
        p = std::move(*ptr);
        return Error();
      }
      if (ptr) base::secureZero(*ptr->mutable_key());
    }
    // Gone, here already, or nothing to fetch: there is no download to finish.
    return endAutoDownload(t, msgId);
  });
  if (err || !p) {
    if (err) log_.warn("start attachment download", {{"err", err}});
    if (p) base::secureZero(*p->mutable_key());
    return;
  }
  auto pointerCopy = std::make_shared<content::Attachment>(std::move(*p));
  if (!net_ || !net_->Connected()) {
    // Started again once the connection is back.
    base::secureZero(*pointerCopy->mutable_key());
    resumeDownloads_.insert(msgId);
    return;
  }
  if (downloads_.size() >= kMaxDownloads) {
    base::secureZero(*pointerCopy->mutable_key());
    // The set mirrors the queue, so a duplicate is found without a search. With a, b, c waiting, a
    // request for c gives c, a, b, while another automatic start of c changes nothing. Only ids
    // wait here, not keys.
    const bool fresh = queuedDownloadIds_.insert(msgId).second;
    if (requested) {
      // What the person asked for goes ahead of what arrived on its own.
      if (!fresh) std::erase(queuedDownloads_, msgId);
      queuedDownloads_.push_front(msgId);
    } else if (fresh) {
      queuedDownloads_.push_back(msgId);
    }
    return;
  }
  // The slot is taken before the thread starts and given back in downloaded().
  downloads_.insert(msgId);
  // A high-water mark; no decision in this file depends on it.
  mostDownloads_ = std::max(mostDownloads_, downloads_.size());
  spawnTransfer([this, ctx, msgId, pointerCopy] {
    auto plain = downloadBlob(ctx, msgId, *pointerCopy);
    base::secureZero(*pointerCopy->mutable_key());
    Error e = plain ? Error() : plain.error();
    // A failed download hands over an empty buffer, and downloaded() goes by the error instead.
    auto data = std::make_shared<base::SecretBytes>(plain ? std::move(*plain) : base::SecretBytes());
    enqueue([this, msgId, e, data](const Context& c) { downloaded(c, msgId, e, std::move(*data)); });
  });
}

Result<base::SecretBytes> Engine::downloadBlob(const Context& ctx, const std::string& msgId,
                                               const content::Attachment& p) {
  base::Bytes blob;
  uint64_t received = 0;
  uint64_t size = 0;
  // The size is known only from an answer, so at least one read is made.
  do {
    wire::Request read;
    auto* r = read.mutable_blob_read();
    r->set_blob_id(p.blob_id());
    r->set_offset(received);
    r->set_length(kBlobPiece);
    auto resp = call(ctx, read);
    if (!resp) return resp.error();
    const std::string empty;
    // `empty` is a named string so that both branches are the same kind of object and the piece is
    // referred to, not copied. An answer without blob data therefore looks empty and is refused
    // below.
    const std::string& data = resp->has_blob_data() ? resp->blob_data().data() : empty;
    // With an announced size of 600,000, the first piece brings 524,288 bytes and 75,712 may
    // follow; one byte more is refused. Refusing empty pieces also guarantees that each pass moves
    // forward and the loop ends.
    size = resp->has_blob_data() ? resp->blob_data().size() : 0;
    // A server that answers outside the blob it announced is not trusted with the rest of it.
    if (data.empty() || size > kMaxBlobSize || received + data.size() > size) return cryptox::ErrDecryptionFailed;
    // Reserved only after the size passed its limit, so the announced number cannot ask for an
    // arbitrary amount of memory.
    if (received == 0) blob.reserve(size);
    blob.insert(blob.end(), data.begin(), data.end());
    received += data.size();
    emitAsync(progress(msgId, received, size));
  } while (received != size);
  // Opened only when the whole blob is here, so the progress reaches its total before we know that
  // the bytes are good.
  auto plain = attach::Decrypt(base::bytesOf(p.key()), blob);
  if (!plain) return plain.error();
  if (plain->size() != p.size()) return cryptox::ErrDecryptionFailed;  // the SecretBytes wipes itself
  return plain;
}

void Engine::downloaded(const Context& ctx, const std::string& msgId, Error err, base::SecretBytes plain) {
  downloads_.erase(msgId);
  // Trying again cannot help when the bytes do not open or the server no longer has the blob.
  // Other errors, such as a dropped connection, leave the download to be resumed.
  const bool final = err.is(cryptox::ErrDecryptionFailed) || transport::IsCode(err, wire::ERR_NOT_FOUND);
  if (err && !final) {
    log_.info("attachment download failed", {{"err", err}});
    resumeDownloads_.insert(msgId);
  }
  // The bytes or the failure mark and the end of the automatic download are stored in one change.
  // After an error that is not final the note stays, so a restart takes the download up again, and
  // the row is still announced so that listeners see it is not downloaded.
  Error e = change(ctx, [&](store::Tx& t, Effects& fx) -> Error {
    if (!err || final) {
      if (Error de = endAutoDownload(t, msgId)) return de;
    }
    auto m = t.getMessage(msgId);
    // The message may have been deleted during the transfer; then only its note is left to remove.
    if (!m) return m.error().is(store::ErrNotFound) ? endAutoDownload(t, msgId) : m.error();
    if (!err) {
      if (Error pe = t.putAttachmentData(msgId, plain.span())) return pe;
    } else if (final) {
      if (Error fe = t.setAttachmentFailed(msgId)) return fe;
    }
    // Read again so that the event shows what was just written.
    auto again = t.getMessage(msgId);
    if (!again) return again.error();
    fx.event(evMessageUpdated(*again));
    return Error();
  });
  plain.clear();
  if (e) log_.warn("store attachment download", {{"err", e}});
  // Runs even if storing failed, because the slot is free either way and others may be waiting for
  // it.
  startQueuedDownloads(ctx);
}

void Engine::startQueuedDownloads(const Context& ctx) {
  while (downloads_.size() < kMaxDownloads && !queuedDownloads_.empty()) {
    std::string id = std::move(queuedDownloads_.front());
    // The id leaves both the queue and the set before the start, or a later request for it would
    // be taken for a duplicate. A slot is free here, so startDownload cannot queue it again and
    // the loop ends.
    queuedDownloads_.pop_front();
    queuedDownloadIds_.erase(id);
    startDownload(ctx, id);  // one that needs nothing any more (or waits for the connection) takes no slot
  }
}

void Engine::resumeDownloads(const Context& ctx) {
  std::set<std::string> ids;
  // Swapped out first because startDownload may add ids to resumeDownloads_ while we go through
  // them. The set also merges ids that are both in memory and in the store.
  ids.swap(resumeDownloads_);
  // Automatic downloads that a lock or a restart cut off are in the store, not in memory.
  Error err = tx(ctx, [&](store::Tx& t) -> Error {
    auto stored = autoDownloads(t);
    if (!stored) return stored.error();
    ids.insert(stored->begin(), stored->end());
    return Error();
  });
  // Not fatal: the ids remembered in memory are still started.
  if (err) log_.warn("read unfinished downloads", {{"err", err}});
  for (const auto& id : ids) startDownload(ctx, id);
}

// ---- automatic downloads not yet ended ----

namespace {
// One key per message, so that noting and ending one costs the same however many are waiting.
constexpr std::string_view kAutoDownloadPrefix = "auto_download:";
// Message "m1" gets the key "auto_download:m1"; autoDownloads cuts the prefix off again to get the
// id back.
std::string autoDownloadKey(const std::string& msgId) { return std::string(kAutoDownloadPrefix) + msgId; }
}  // namespace

Result<std::vector<std::string>> autoDownloads(store::Tx& t) {
  auto keys = t.kvKeys(kAutoDownloadPrefix);
  if (!keys) return keys.error();
  for (auto& k : *keys) k.erase(0, kAutoDownloadPrefix.size());
  return keys;
}

Error noteAutoDownload(store::Tx& t, const std::string& msgId) {
  // Only the presence of the key counts, and its value is not read here. Noting a message twice
  // leaves one key.
  return t.putKV(autoDownloadKey(msgId), base::bytesOf("1"));
}

// Also called for files fetched on request, which may have no note.
Error endAutoDownload(store::Tx& t, const std::string& msgId) { return t.deleteKV(autoDownloadKey(msgId)); }

// ---- transfer threads ----

void Engine::emitAsync(const apipb::Event& ev) {
  // Runs on transfer threads, several of which may be active, so the sink has to accept calls from
  // different threads.
  if (emitFn_) emitFn_(ev);
}

void Engine::spawnTransfer(std::function<void()> body) {
  // Threads that have ended are collected at each start, so the list does not grow with the number
  // of transfers.
  joinTransfers(false);
  // A std::thread cannot be asked whether it has finished, so the body's end is flagged here. The
  // flag is shared because the thread and the list entry both use it.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread t([body = std::move(body), ended] {
    body();
    ended->store(true);
  });
  transfers_.push_back(Transfer{std::move(t), std::move(ended)});
}

// With `all` set this waits for transfers still running; otherwise it takes only those whose flag
// is set, whose join returns almost at once. The transfer bodies use the engine, so they must be
// joined before it is destroyed.
void Engine::joinTransfers(bool all) {
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (all || it->ended->load()) {
      // Joined before the entry is erased, since destroying a std::thread that is still joinable
      // terminates the program.
      if (it->thread.joinable()) it->thread.join();
      it = transfers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quorl::engine
