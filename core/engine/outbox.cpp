// The outbox and the fan-out: message ids, the padding with the appended message id, outbox items and their
// JSON form, the flush in row order with its failure table, head-of-line reporting and the retry timer, and
// the senders to every device of a set of users and to one device.

#include <algorithm>

#include "core/base/scope.h"
#include "core/cryptox/cryptox.h"
#include "core/cryptox/secretjson.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"
#include "core/transport/auth.h"
#include "proto/fields.h"

namespace quorl::engine {

using base::errorf;
using base::SecretBytes;

namespace {

size_t putVarint(uint8_t* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

// The key of the msg_id field (length-delimited), looked up once by name in the schema.
const std::vector<uint8_t>& msgIdKey() {
  static const std::vector<uint8_t> key = [] {
    const auto* field = content::Content::descriptor()->FindFieldByName("msg_id");
    uint8_t buf[10];
    size_t n = putVarint(buf, (static_cast<uint64_t>(field->number()) << 3) | 2);
    return std::vector<uint8_t>(buf, buf + n);
  }();
  return key;
}

std::string listText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}

std::string describe(const OutboxItem& it) {
  switch (it.kind) {
    case OutboxKind::Group:
      return base::sprintf("message %s to group %s", it.msgId, it.groupId);
    case OutboxKind::Attach:
      return base::sprintf("attachment %s", it.msgId);
    case OutboxKind::Fanout:
      return base::sprintf("message %s to %s", it.msgId, listText(it.recipients));
    case OutboxKind::Single:
      return base::sprintf("control message %s to %s/%s", it.msgId, it.user, it.device);
  }
  return "outbox item";
}

// The one mapping between a kind and its stored name.
constexpr std::pair<OutboxKind, std::string_view> kOutboxKindNames[] = {
    {OutboxKind::Fanout, "fanout"},
    {OutboxKind::Single, "single"},
    {OutboxKind::Group, "group"},
    {OutboxKind::Attach, "attach"},
};

Result<std::string> optionalString(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::string();
  if (!it->is_string()) return errorf("%w: %s is not a string", Error(base::ErrBadJson), key);
  return it->get<std::string>();
}

// The Send of a fan-out, its targets still to be sealed: the item's recipients unchanged.
wire::Request fanoutRequest(const std::string& msgId, const std::vector<std::string>& recipients) {
  wire::Request req;
  auto* send = req.mutable_send();
  send->set_msg_id(msgId);
  for (const auto& r : recipients) send->add_recipients(r);
  send->set_single(false);
  return req;
}

}  // namespace

SecretBytes padWithMsgID(std::span<const uint8_t> content, std::string_view msgId) {
  const auto& key = msgIdKey();
  uint8_t len[10];
  size_t lenSize = putVarint(len, msgId.size());
  SecretBytes b(content.size() + key.size() + lenSize + msgId.size());
  uint8_t* p = b.data();
  p = std::copy(content.begin(), content.end(), p);
  p = std::copy(key.begin(), key.end(), p);
  p = std::copy(len, len + lenSize, p);
  std::copy(msgId.begin(), msgId.end(), p);
  return cryptox::Pad(b.span());  // b is wiped when it goes
}

std::string uuidV7(int64_t unixMs, std::span<const uint8_t, 10> r) {
  uint8_t u[16];
  auto ms = static_cast<uint64_t>(unixMs);
  for (int i = 0; i < 6; ++i) u[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  u[6] = static_cast<uint8_t>(0x70 | (r[0] & 0x0f));
  u[7] = r[1];
  u[8] = static_cast<uint8_t>(0x80 | (r[2] & 0x3f));
  std::copy(r.begin() + 3, r.end(), u + 9);
  std::string hex = base::hexEncode(std::span<const uint8_t>(u, 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string Engine::newMsgID() {
  std::array<uint8_t, 10> r{};
  random_(r);
  return uuidV7(nowMs(), r);
}

bool permanent(const Error& err) {
  if (err.is(transport::ErrServer)) {
    auto code = transport::serverCode(err);
    if (!code) return false;
    switch (*code) {
      case wire::ERR_NOT_GROUP_MEMBER:
      case wire::ERR_GROUP_FULL:
      case wire::ERR_INVALID_SIGNATURE:
      case wire::ERR_PAYLOAD_TOO_LARGE:
      case wire::ERR_NOT_FOUND:
      case wire::ERR_BAD_REQUEST:
        return true;
      default:
        return false;
    }
  }
  // A recipient the verified-only rule refuses stays refused until the person acts; retrying the row would hold
  // back every row behind it, to anyone, for as long.
  return err.is(ErrPermanentSendFailure) || err.is(ErrUnknownDevice) || err.is(store::ErrPinnedIdentityMismatch) ||
         err.is(ErrUnverifiedRecipient);
}

std::string stuckMessage(int count, const OutboxItem& item) {
  return base::sprintf("%s failed %d times; still retrying", describe(item), count);
}

std::string_view outboxKindName(OutboxKind kind) {
  for (const auto& [k, name] : kOutboxKindNames) {
    if (k == kind) return name;
  }
  return "unknown";
}

Result<OutboxKind> outboxKindFromName(std::string_view name) {
  for (const auto& [k, n] : kOutboxKindNames) {
    if (n == name) return k;
  }
  return errorf("%w: unknown outbox kind %q", Error(base::ErrBadJson), name);
}

std::string dropMessage(const OutboxItem& item) { return describe(item) + " could not be sent and was dropped"; }

std::string unreadableDropMessage(std::span<const uint8_t> payload) {
  auto parsed = base::parseJson(base::textOf(payload));
  if (!parsed || !parsed->is_object()) return std::string(kUnreadableDropMessage);
  auto wipe = cryptox::WipeJsonOnExit(*parsed);
  // An item of a kind this version does not know (written by a newer one) is named by that kind.
  auto kind = base::jsonString(*parsed, "kind");
  if (!kind || kind->empty()) return std::string(kUnreadableDropMessage);
  return base::sprintf("outbox item %s could not be sent and was dropped", *kind);
}

std::vector<std::string> uniqueSorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

Result<SecretBytes> marshalItem(const OutboxItem& item) {
  base::Json j = base::Json::object();
  j["kind"] = outboxKindName(item.kind);
  j["msg_id"] = item.msgId;
  if (!item.recipients.empty()) j["recipients"] = item.recipients;
  if (!item.user.empty()) j["user"] = item.user;
  if (!item.device.empty()) j["device"] = item.device;
  if (!item.groupId.empty()) j["group_id"] = item.groupId;
  j["content"] = cryptox::JsonBytes(item.content.span());
  return cryptox::DumpSecretJson(j);
}

Result<OutboxItem> parseItem(std::span<const uint8_t> json) {
  auto parsed = base::parseJson(base::textOf(json));
  if (!parsed) return parsed.error();
  base::Json& j = *parsed;
  auto wipe = cryptox::WipeJsonOnExit(j);
  if (!j.is_object()) return errorf("%w: outbox item is not an object", Error(base::ErrBadJson));
  OutboxItem it;
  auto kindName = base::jsonString(j, "kind");
  if (!kindName) return kindName.error();
  auto kind = outboxKindFromName(*kindName);
  if (!kind) return kind.error();
  it.kind = *kind;
  auto msgId = base::jsonString(j, "msg_id");
  if (!msgId) return msgId.error();
  it.msgId = std::move(*msgId);
  if (auto r = j.find("recipients"); r != j.end()) {
    if (!r->is_array()) return errorf("%w: recipients is not an array", Error(base::ErrBadJson));
    for (const auto& u : *r) {
      if (!u.is_string()) return errorf("%w: recipient is not a string", Error(base::ErrBadJson));
      it.recipients.push_back(u.get<std::string>());
    }
  }
  for (auto [key, field] : {std::pair{"user", &it.user}, {"device", &it.device}, {"group_id", &it.groupId}}) {
    auto v = optionalString(j, key);
    if (!v) return v.error();
    *field = std::move(*v);
  }
  auto c = cryptox::JsonSecretField(j, "content");
  if (!c) return c.error();
  it.content = std::move(*c);
  return it;
}

Error Engine::enqueueContent(store::Tx& tx, const content::Content& c, OutboxItem& item, int64_t* rowId) {
  std::string ser;
  if (!c.SerializeToString(&ser)) return Error::msg("engine: cannot serialise content");
  item.content = SecretBytes(bytes(ser));
  base::secureZero(ser);
  if (item.msgId.empty()) item.msgId = newMsgID();
  auto json = marshalItem(item);
  if (!json) return json.error();
  auto id = tx.enqueueOutbox(json->span());
  if (!id) return id.error();
  if (rowId) *rowId = *id;
  return Error();
}

void Engine::sealAhead(store::Tx& t, int64_t rowId, const OutboxItem& item, Effects& fx) {
  if (item.kind != OutboxKind::Fanout || !net_ || !net_->Connected()) return;
  // Next in line: every row before it is sent already and leaves with this commit.
  auto before = t.outboxIdsBefore(rowId, static_cast<int64_t>(unsettled_.size()) + 1);
  if (!before || !std::all_of(before->begin(), before->end(), [&](int64_t id) { return unsettled(id); })) return;
  const auto users = fanoutUsers(item.recipients);
  auto devices = freshDevices(users);
  if (!devices) return;
  const auto targets = fanoutTargets(users, *devices);
  if (targets.empty()) return;
  SecretBytes padded = padWithMsgID(item.content.span(), item.msgId);
  wire::Request req = fanoutRequest(item.msgId, item.recipients);
  // A device without a session needs a bundle from the server: undone, and left to the flush.
  if (t.part([&] { return sealFanout(t, targets, {}, padded.span(), *req.mutable_send()); })) return;
  fx.after([this, req = std::move(req)](const Context&) { sealedAhead_ = req; });
}

std::vector<std::string> Engine::fanoutUsers(const std::vector<std::string>& recipients) const {
  std::vector<std::string> users = recipients;
  users.push_back(self_.Username);
  return uniqueSorted(std::move(users));
}

std::vector<Target> Engine::fanoutTargets(const std::vector<std::string>& users, const DeviceTable& devices) const {
  std::vector<Target> targets;
  for (const auto& u : users) {
    auto it = devices.find(u);
    if (it == devices.end()) continue;
    for (const auto& rec : it->second) {
      if (u == self_.Username && rec.device_id() == self_.Device.ID) continue;
      targets.push_back({u, rec.device_id()});
    }
  }
  return targets;
}

Error Engine::sealFanout(store::Tx& t, const std::vector<Target>& targets, const std::map<Target, Bundle>& bundles,
                         std::span<const uint8_t> padded, wire::Send& send) {
  for (const auto& target : targets) {
    auto b = bundles.find(target);
    auto sealed = encryptTo(t, target.user, target.dev, b == bundles.end() ? nullptr : &b->second, padded);
    if (!sealed) return sealed.error();
    auto* out = send.add_targets();
    out->set_username(target.user);
    out->set_device_id(target.dev);
    out->set_type(sealed->type);
    out->set_ciphertext(std::move(sealed->ciphertext));
  }
  return Error();
}

// ---- flush ----

void Engine::flushOutbox(const Context& ctx) {
  // Rows sent here are settled before the flush returns, unless the engine loop lets the last of them ride
  // with the job that waits next (a text in a burst is then one commit shorter). A text sealed ahead is for
  // this flush only.
  auto settleAtEnd = base::ScopeExit([&] {
    sealedAhead_.reset();
    if (!deferSettle_) settle(ctx);
  });
  if (!net_ || !net_->Connected()) return;  // the next connection flushes
  std::vector<store::OutboxItem> rows;
  Error err = tx(ctx, [&](store::Tx& t) {
    auto r = t.listOutbox();
    if (!r) return r.error();
    rows = std::move(*r);
    return Error();
  });
  if (err) return;
  auto wipeRows = base::ScopeExit([&] {
    for (auto& r : rows) base::secureZero(r.payload.data(), r.payload.size());
  });

  for (const auto& row : rows) {
    if (unsettled(row.id)) continue;  // already sent; only its deletion waits
    OutboxItem item;
    Error e;
    bool readable = false;
    if (auto parsed = parseItem(row.payload)) {
      item = std::move(*parsed);
      readable = true;
      e = sendItem(ctx, item);
    } else {
      e = errorf("%w: %v", Error(ErrPermanentSendFailure), parsed.error());
    }
    if (e.is(ErrUploadInProgress)) return;  // the upload's end asks for a flush
    if (e && !permanent(e)) {
      log_.info("outbox: retry later", {{"err", e}});
      noteHeadFailure(row.id, e, item);
      scheduleRetry();
      return;  // later rows wait behind the head
    }
    Settled done{row.id, item.msgId, std::nullopt};
    if (e && !readable) {
      log_.warn("outbox: dropped", {{"err", e}});
      emitError(apipb::API_SERVER, unreadableDropMessage(row.payload));
    } else if (e) {
      log_.warn("outbox: dropped", {{"kind", outboxKindName(item.kind)}, {"err", e}});
      emitError(apipb::API_SERVER, dropMessage(item));
      forgetDroppedProfile(ctx, item);
      // Without this the message would show as sending for good; failed tells the person to send it again.
      if (item.kind != OutboxKind::Single) done.status = store::MessageStatus::Failed;
    } else {
      retryDelay_ = std::chrono::milliseconds(0);
      if (item.kind != OutboxKind::Single) done.status = store::MessageStatus::Sent;
    }
    head_ = HeadState{};
    unsettled_.push_back(std::move(done));
  }
}

void Engine::flushFromLoop(const Context& ctx) {
  deferSettle_ = true;
  auto reset = base::ScopeExit([&] { deferSettle_ = false; });
  flushOutbox(ctx);
}

bool Engine::unsettled(int64_t rowId) const {
  return std::any_of(unsettled_.begin(), unsettled_.end(), [&](const Settled& s) { return s.rowId == rowId; });
}

// A row leaves the outbox and its message takes the status the send earned. A status that cannot be written
// is logged and the row still goes; a failed deletion sends the row again later, and receivers drop the
// repeat. So a crash before the commit only means the row goes out once more.
void Engine::settleStatus(store::Tx& t, const Settled& row, Effects& fx) {
  if (!row.status) return;
  // Failed marks only a message still on its way; sent only ever raises the status.
  auto guard = [&row](const store::Message& m) {
    return row.status != store::MessageStatus::Failed || m.status == store::MessageStatus::Sending;
  };
  if (Error e = setStatus(t, {row.msgId}, *row.status, guard, fx)) log_.warn("update message status", {{"err", e}});
}

void Engine::settleIn(store::Tx& t, const std::vector<Settled>& rows, Effects& fx) {
  for (const auto& row : rows) {
    settleStatus(t, row, fx);
    (void)t.deleteOutbox(row.rowId);
  }
}

void Engine::settle(const Context& ctx) {
  if (unsettled_.empty() || ctx.done()) return;  // a stopping engine settles them on its way out
  std::vector<Settled> rows = std::move(unsettled_);
  unsettled_.clear();
  Effects fx;
  if (!tx(ctx, [&](store::Tx& t) {
        settleIn(t, rows, fx);
        return Error();
      })) {
    release(ctx, fx);
    return;
  }
  // The one commit failed: each part on its own, as far as it goes.
  for (const auto& row : rows) {
    Effects one;
    if (!tx(ctx, [&](store::Tx& t) {
          settleStatus(t, row, one);
          return Error();
        })) {
      release(ctx, one);
    }
    (void)tx(ctx, [&](store::Tx& t) { return t.deleteOutbox(row.rowId); });
  }
}

Error Engine::sendItem(const Context& ctx, const OutboxItem& item) {
  switch (item.kind) {
    case OutboxKind::Fanout:
      return sendFanout(ctx, item.msgId, item.recipients, item.content.span());
    case OutboxKind::Single:
      return sendSingle(ctx, item.msgId, item.user, item.device, item.content.span());
    case OutboxKind::Group:
      return sendGroup(ctx, item.msgId, item.groupId, item.content.span());
    case OutboxKind::Attach:
      return sendAttach(ctx, item);
  }
  return errorf("%w: unknown outbox kind %d", Error(ErrPermanentSendFailure), static_cast<int>(item.kind));
}

void Engine::noteHeadFailure(int64_t rowId, const Error& err, const OutboxItem& item) {
  if (head_.id != rowId) head_ = HeadState{rowId, 0, false};
  ++head_.fails;
  if (head_.fails >= 5 && !head_.reported) {
    head_.reported = true;
    emitError(err.is(transport::ErrServer) ? apipb::API_SERVER : apipb::API_NETWORK, stuckMessage(head_.fails, item));
  }
}

void Engine::scheduleRetry() {
  if (retryTimer_) return;
  auto d = retryDelay_.count() ? retryDelay_ : retryMin_;
  retryDelay_ = std::min(2 * d, retryMax_);
  retryTimer_ = timers_->after(d, [this] { enqueue([this](const Context& ctx) { onRetry(ctx); }); });
}

void Engine::onRetry(const Context& ctx) {
  retryTimer_.reset();
  std::vector<wire::Envelope> envs;
  envs.swap(retryEnvs_);
  for (const auto& env : envs) handleEnvelope(ctx, env);
  flushOutbox(ctx);
}

// ---- senders ----

Error Engine::sendFanout(const Context& ctx, const std::string& msgId, const std::vector<std::string>& recipients,
                         std::span<const uint8_t> contentBytes) {
  const auto users = fanoutUsers(recipients);
  SecretBytes padded = padWithMsgID(contentBytes, msgId);

  int round = 0;
  if (sealedAhead_ && sealedAhead_->send().msg_id() == msgId) {
    // Sealed with the commit that queued it: only the sending is left.
    wire::Request req = std::move(*sealedAhead_);
    sealedAhead_.reset();
    auto resp = call(ctx, req);
    if (!resp && transport::IsCode(resp.error(), wire::ERR_DEVICE_MISMATCH)) {
      round = 1;
    } else {
      return resp.error();
    }
  }
  for (; round < kFanoutRounds; ++round) {
    // A later round follows a change the server reported: the lists are fetched again.
    auto devices = sendDevices(ctx, users, round > 0);
    if (!devices) return devices.error();
    const auto targets = fanoutTargets(users, *devices);
    if (targets.empty()) return Error();  // nobody to send to: counts as sent

    auto bundles = prepareSessions(ctx, targets);
    if (!bundles) {
      if (transport::IsCode(bundles.error(), wire::ERR_NOT_FOUND)) continue;
      return bundles.error();
    }

    wire::Request req = fanoutRequest(msgId, recipients);
    Error err = change(ctx, [&](store::Tx& t, Effects&) {
      return sealFanout(t, targets, *bundles, padded.span(), *req.mutable_send());
    });
    if (err) return err;
    auto resp = call(ctx, req);
    if (!resp && transport::IsCode(resp.error(), wire::ERR_DEVICE_MISMATCH)) continue;
    return resp.error();
  }
  return ErrDeviceListChanging;
}

Error Engine::sendSingle(const Context& ctx, const std::string& msgId, const std::string& user,
                         const std::string& device, std::span<const uint8_t> contentBytes) {
  auto req = prepareSingle(ctx, msgId, user, device, contentBytes);
  if (!req) return req.error();
  return call(ctx, *req).error();
}

Result<wire::Request> Engine::prepareSingle(const Context& ctx, const std::string& msgId, const std::string& user,
                                            const std::string& device, std::span<const uint8_t> contentBytes) {
  auto rec = deviceRecord(ctx, user, device);
  if (!rec) return rec.error();
  auto bundles = prepareSessions(ctx, {Target{user, device}}, /*renew=*/isSessionReset(contentBytes));
  if (!bundles) return bundles.error();
  auto b = bundles->find(Target{user, device});
  return buildSingle(ctx, msgId, user, device, b == bundles->end() ? nullptr : &b->second, contentBytes);
}

Result<wire::Request> Engine::buildSingle(const Context& ctx, const std::string& msgId, const std::string& user,
                                          const std::string& device, const Bundle* bundle,
                                          std::span<const uint8_t> contentBytes) {
  SecretBytes padded = padWithMsgID(contentBytes, msgId);
  wire::Request req;
  Error err = change(ctx, [&](store::Tx& t, Effects&) {
    content::Content c;
    auto wipe = base::ScopeExit([&] { protofields::wipeMessage(c); });
    if (!c.ParseFromArray(contentBytes.data(), static_cast<int>(contentBytes.size()))) {
      // It never will: retrying it would hold back every row behind it for good.
      return errorf("%w: queued content does not decode", Error(ErrPermanentSendFailure));
    }
    if (c.has_history() && (c.history().has_offer() || c.history().has_chunk())) {
      // History is only ever offered or served to the own account's approved devices.
      auto allowed = historyAllowed(t, device);
      if (!allowed) return allowed.error();
      if (user != self_.Username || !*allowed) {
        return errorf("%w: history authorization expired", Error(ErrPermanentSendFailure));
      }
    }
    auto sealed = encryptTo(t, user, device, bundle, padded.span());
    if (!sealed) return sealed.error();
    auto* send = req.mutable_send();
    send->set_msg_id(msgId);
    send->set_single(true);
    auto* target = send->add_targets();
    target->set_username(user);
    target->set_device_id(device);
    target->set_type(sealed->type);
    target->set_ciphertext(std::move(sealed->ciphertext));
    return Error();
  });
  if (err) return err;
  return req;
}

}  // namespace quorl::engine
