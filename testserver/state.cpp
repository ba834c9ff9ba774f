#include "testserver/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/base/file.h"

namespace quorl::testserver {

using base::Error;
using base::errorf;
using base::Json;
using base::Result;

namespace {

constexpr uint64_t kCompactMinBytes = 64u << 20;

std::string b64(const std::string& bytes) { return base::base64Encode(base::bytesOf(bytes)); }

template <class Msg>
Json msgJson(const Msg& m) {
  return b64(m.SerializeAsString());
}

template <class Msg>
Error readMsg(const Json& rec, std::string_view key, Msg& out) {
  auto s = base::jsonString(rec, key);
  if (!s) return s.error();
  auto raw = base::base64Decode(*s);
  if (!raw) return raw.error().wrap(std::string(key));
  if (!out.ParseFromArray(raw->data(), static_cast<int>(raw->size())))
    return errorf("state: %s does not decode", std::string(key));
  return Error();
}

template <class Msg>
Error readMsgList(const Json& rec, std::string_view key, std::vector<Msg>& out) {
  auto it = rec.find(std::string(key));
  if (it == rec.end() || !it->is_array()) return errorf("state: %s missing", std::string(key));
  for (const auto& item : *it) {
    if (!item.is_string()) return errorf("state: %s holds a non-string", std::string(key));
    auto raw = base::base64Decode(item.get<std::string>());
    if (!raw) return raw.error().wrap(std::string(key));
    Msg m;
    if (!m.ParseFromArray(raw->data(), static_cast<int>(raw->size())))
      return errorf("state: %s does not decode", std::string(key));
    out.push_back(std::move(m));
  }
  return Error();
}

Error errMissing(std::string_view what, std::string_view name) { return errorf("state: unknown %s %q", what, name); }

}  // namespace

// ---- EnvelopeQueue ----

uint64_t EnvelopeQueue::push(wire::Envelope env) {
  const uint64_t seq = ++last_;
  byId_.emplace(env.msg_id(), seq);
  entries_.emplace(seq, std::move(env));
  return seq;
}

std::vector<uint64_t> EnvelopeQueue::remove(std::span<const std::string> msgIds) {
  std::vector<uint64_t> removed;
  for (const auto& id : msgIds) {
    auto [from, to] = byId_.equal_range(id);
    for (auto it = from; it != to; ++it) {
      entries_.erase(it->second);
      removed.push_back(it->second);
    }
    byId_.erase(from, to);
  }
  return removed;
}

std::vector<uint64_t> EnvelopeQueue::seqsOf(std::span<const std::string> msgIds) const {
  std::vector<uint64_t> out;
  for (const auto& id : msgIds) {
    auto [from, to] = byId_.equal_range(id);
    for (auto it = from; it != to; ++it) out.push_back(it->second);
  }
  return out;
}

void EnvelopeQueue::clear() {
  entries_.clear();
  byId_.clear();
}

// ---- State ----

const DeviceState* AccountState::current(const std::string& deviceId) const {
  auto it = devices.find(deviceId);
  if (it == devices.end() || it->second.revoked) return nullptr;
  return &it->second;
}

DeviceState* AccountState::current(const std::string& deviceId) {
  auto it = devices.find(deviceId);
  if (it == devices.end() || it->second.revoked) return nullptr;
  return &it->second;
}

std::vector<std::string> AccountState::currentIds() const {
  std::vector<std::string> out;
  for (const auto& id : deviceOrder)
    if (current(id)) out.push_back(id);
  return out;
}

const AccountState* State::account(const std::string& username) const {
  auto it = accounts.find(username);
  return it == accounts.end() ? nullptr : &it->second;
}

AccountState* State::account(const std::string& username) {
  auto it = accounts.find(username);
  return it == accounts.end() ? nullptr : &it->second;
}

Error State::apply(const Json& rec) {
  auto op = base::jsonString(rec, "op");
  if (!op) return op.error();

  if (*op == "batch") {
    auto it = rec.find("ops");
    if (it == rec.end() || !it->is_array()) return Error::msg("state: batch without ops");
    // Callers check every part before they write a batch; should one still fail, replay stops at the same
    // place, so the state after a restart matches the state before it.
    for (const auto& sub : *it)
      if (auto err = apply(sub)) return err;
    return Error();
  }

  if (*op == "group") {
    wire::GroupInfo g;
    if (auto err = readMsg(rec, "info", g)) return err;
    if (g.members_size() == 0) {
      groups.erase(g.group_id());
    } else {
      groups[g.group_id()] = std::move(g);
    }
    return Error();
  }

  if (*op == "blob") {
    BlobState b;
    auto id = base::jsonString(rec, "id");
    auto owner = base::jsonString(rec, "owner");
    auto size = base::jsonInt(rec, "size");
    auto written = base::jsonInt(rec, "written");
    auto finished = base::jsonBool(rec, "finished");
    auto created = base::jsonInt(rec, "created_ms");
    for (const Error& e : {id.error(), owner.error(), size.error(), written.error(), finished.error(), created.error()})
      if (e) return e;
    b.id = *id;
    b.owner = *owner;
    b.size = static_cast<uint64_t>(*size);
    b.written = static_cast<uint64_t>(*written);
    b.finished = *finished;
    b.createdMs = *created;
    blobs[b.id] = b;
    return Error();
  }
  if (*op == "blob_written" || *op == "blob_finished" || *op == "blob_deleted") {
    auto id = base::jsonString(rec, "id");
    if (!id) return id.error();
    auto it = blobs.find(*id);
    if (it == blobs.end()) return errMissing("blob", *id);
    if (*op == "blob_deleted") {
      blobs.erase(it);
    } else if (*op == "blob_finished") {
      it->second.finished = true;
    } else {
      auto w = base::jsonInt(rec, "written");
      if (!w) return w.error();
      it->second.written = static_cast<uint64_t>(*w);
    }
    return Error();
  }

  if (*op == "enqueue") {
    auto it = rec.find("to");
    if (it == rec.end() || !it->is_array()) return Error::msg("state: enqueue without targets");
    for (const auto& d : *it) {
      auto u = base::jsonString(d, "user");
      auto dev = base::jsonString(d, "device");
      if (!u) return u.error();
      if (!dev) return dev.error();
      wire::Envelope env;
      if (auto err = readMsg(d, "envelope", env)) return err;
      AccountState* a = account(*u);
      DeviceState* ds = a ? a->current(*dev) : nullptr;
      if (!ds) return errMissing("device", *dev);
      ds->queue.push(std::move(env));
    }
    return Error();
  }

  // Everything else names an account.
  auto user = base::jsonString(rec, "user");
  if (!user) return user.error();

  if (*op == "account") {
    auto ik = base::jsonBytes(rec, "ik");
    auto kdf = base::jsonInt(rec, "kdf");
    if (!ik) return ik.error();
    if (!kdf) return kdf.error();
    AccountState& a = accounts[*user];
    a.username = *user;
    a.ikSignPub = *ik;
    a.kdfVersion = static_cast<uint32_t>(*kdf);
    if (auto v = base::jsonBool(rec, "visible")) a.presenceVisible = *v;
    if (auto s = base::jsonInt(rec, "last_seen_ms")) a.lastSeenMs = *s;
    return Error();
  }

  AccountState* a = account(*user);
  if (!a) return errMissing("account", *user);

  if (*op == "presence") {
    auto v = base::jsonBool(rec, "visible");
    if (!v) return v.error();
    a->presenceVisible = *v;
    return Error();
  }
  if (*op == "last_seen") {
    auto ms = base::jsonInt(rec, "ms");
    if (!ms) return ms.error();
    a->lastSeenMs = *ms;
    return Error();
  }
  if (*op == "device") {
    DeviceState d;
    std::vector<wire::OneTimePreKey> opks;
    if (auto err = readMsg(rec, "record", d.record)) return err;
    if (auto err = readMsg(rec, "spk", d.spk)) return err;
    if (auto err = readMsgList(rec, "opks", opks)) return err;
    d.opks.assign(opks.begin(), opks.end());
    if (auto r = base::jsonBool(rec, "revoked")) d.revoked = *r;
    if (rec.contains("queue")) {
      std::vector<wire::Envelope> q;
      if (auto err = readMsgList(rec, "queue", q)) return err;
      for (auto& env : q) d.queue.push(std::move(env));
    }
    const std::string id = d.record.device_id();
    if (a->devices.count(id)) return errorf("state: device %q exists", id);
    a->deviceOrder.push_back(id);
    a->devices.emplace(id, std::move(d));
    return Error();
  }

  auto devId = base::jsonString(rec, "device");
  if (!devId) return devId.error();
  DeviceState* d = a->current(*devId);
  if (!d) return errMissing("device", *devId);

  if (*op == "revoke") {
    d->revoked = true;
    d->opks.clear();
    d->queue.clear();
    d->spk.Clear();
    return Error();
  }
  if (*op == "spk") return readMsg(rec, "spk", d->spk);
  if (*op == "opks_add") {
    std::vector<wire::OneTimePreKey> opks;
    if (auto err = readMsgList(rec, "opks", opks)) return err;
    d->opks.insert(d->opks.end(), opks.begin(), opks.end());
    return Error();
  }
  if (*op == "opk_take") {
    auto id = base::jsonInt(rec, "opk_id");
    if (!id) return id.error();
    auto it = std::find_if(d->opks.begin(), d->opks.end(),
                           [&](const wire::OneTimePreKey& k) { return k.opk_id() == static_cast<uint32_t>(*id); });
    if (it != d->opks.end()) d->opks.erase(it);
    return Error();
  }
  if (*op == "ack") {
    std::vector<std::string> ids;
    if (auto list = rec.find("msg_ids"); list != rec.end() && list->is_array()) {
      for (const auto& id : *list) {
        if (!id.is_string()) return Error::msg("state: ack id is not a string");
        ids.push_back(id.get<std::string>());
      }
    } else {
      auto msgId = base::jsonString(rec, "msg_id");
      if (!msgId) return msgId.error();
      ids.push_back(*msgId);
    }
    d->queue.remove(ids);
    return Error();
  }
  return errorf("state: unknown record %q", *op);
}

std::vector<Json> State::snapshot() const {
  std::vector<Json> out;
  for (const auto& [name, a] : accounts) {
    Json acc = records::account(name, a.ikSignPub, a.kdfVersion);
    acc["visible"] = a.presenceVisible;
    acc["last_seen_ms"] = a.lastSeenMs;
    out.push_back(std::move(acc));
    for (const auto& id : a.deviceOrder) {
      const DeviceState& d = a.devices.at(id);
      std::vector<wire::OneTimePreKey> opks(d.opks.begin(), d.opks.end());
      Json dev = records::device(name, d.record, d.spk, opks);
      dev["revoked"] = d.revoked;
      Json q = Json::array();
      for (const auto& [seq, e] : d.queue) q.push_back(msgJson(e));
      dev["queue"] = std::move(q);
      out.push_back(std::move(dev));
    }
  }
  for (const auto& [id, g] : groups) out.push_back(records::group(g));
  for (const auto& [id, b] : blobs) out.push_back(records::blob(b));
  return out;
}

// ---- Records ----

namespace records {

Json account(const std::string& username, const base::Bytes& ikSignPub, uint32_t kdfVersion) {
  return Json{{"op", "account"}, {"user", username}, {"ik", base::base64Encode(ikSignPub)}, {"kdf", kdfVersion}};
}

Json device(const std::string& username, const wire::DeviceRecord& record, const wire::SignedPreKey& spk,
            const std::vector<wire::OneTimePreKey>& opks) {
  Json list = Json::array();
  for (const auto& k : opks) list.push_back(msgJson(k));
  return Json{{"op", "device"},
              {"user", username},
              {"record", msgJson(record)},
              {"spk", msgJson(spk)},
              {"opks", std::move(list)}};
}

Json revoke(const std::string& username, const std::string& deviceId) {
  return Json{{"op", "revoke"}, {"user", username}, {"device", deviceId}};
}

Json spk(const std::string& username, const std::string& deviceId, const wire::SignedPreKey& spk) {
  return Json{{"op", "spk"}, {"user", username}, {"device", deviceId}, {"spk", msgJson(spk)}};
}

Json addOpks(const std::string& username, const std::string& deviceId, const std::vector<wire::OneTimePreKey>& opks) {
  Json list = Json::array();
  for (const auto& k : opks) list.push_back(msgJson(k));
  return Json{{"op", "opks_add"}, {"user", username}, {"device", deviceId}, {"opks", std::move(list)}};
}

Json takeOpk(const std::string& username, const std::string& deviceId, uint32_t opkId) {
  return Json{{"op", "opk_take"}, {"user", username}, {"device", deviceId}, {"opk_id", opkId}};
}

Json enqueue(const std::vector<Delivery>& deliveries) {
  Json to = Json::array();
  for (const auto& d : deliveries)
    to.push_back(Json{{"user", d.username}, {"device", d.deviceId}, {"envelope", msgJson(d.envelope)}});
  return Json{{"op", "enqueue"}, {"to", std::move(to)}};
}

Json ack(const std::string& username, const std::string& deviceId, const std::string& msgId) {
  return Json{{"op", "ack"}, {"user", username}, {"device", deviceId}, {"msg_id", msgId}};
}

Json ack(const std::string& username, const std::string& deviceId, const std::vector<std::string>& msgIds) {
  if (msgIds.size() == 1) return ack(username, deviceId, msgIds[0]);
  return Json{{"op", "ack"}, {"user", username}, {"device", deviceId}, {"msg_ids", msgIds}};
}

Json group(const wire::GroupInfo& info) { return Json{{"op", "group"}, {"info", msgJson(info)}}; }

Json blob(const BlobState& b) {
  return Json{{"op", "blob"},
              {"id", b.id},
              {"owner", b.owner},
              {"size", b.size},
              {"written", b.written},
              {"finished", b.finished},
              {"created_ms", b.createdMs}};
}

Json blobWritten(const std::string& id, uint64_t written) {
  return Json{{"op", "blob_written"}, {"id", id}, {"written", written}};
}
Json blobFinished(const std::string& id) { return Json{{"op", "blob_finished"}, {"id", id}}; }
Json blobDeleted(const std::string& id) { return Json{{"op", "blob_deleted"}, {"id", id}}; }

Json presence(const std::string& username, bool visible) {
  return Json{{"op", "presence"}, {"user", username}, {"visible", visible}};
}

Json lastSeen(const std::string& username, int64_t ms) {
  return Json{{"op", "last_seen"}, {"user", username}, {"ms", ms}};
}

Json batch(std::vector<Json> recs) {
  Json ops = Json::array();
  for (auto& r : recs) ops.push_back(std::move(r));
  return Json{{"op", "batch"}, {"ops", std::move(ops)}};
}

}  // namespace records

// ---- Store ----

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir / "blobs", ec);
  if (ec) return errorf("store: create %s: %s", dir.string(), ec.message());

  auto opened = Journal::open(dir / "state.journal");
  if (!opened) return opened.error();
  std::unique_ptr<Store> s(new Store(dir, std::move(opened->journal)));
  for (const auto& text : opened->records) {
    auto rec = base::parseJson(text);
    if (!rec) return rec.error().wrap("store: journal record");
    // A record that failed when it was first applied fails the same way now and changes the same (nothing).
    (void)s->state_.apply(*rec);
  }

  // Blob files hold exactly the bytes the journal calls durable; anything else is left from a crash.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "blobs", ec)) {
    const std::string id = entry.path().filename().string();
    auto it = s->state_.blobs.find(id);
    if (it == s->state_.blobs.end()) {
      std::filesystem::remove(entry.path(), ec);
    } else {
      std::filesystem::resize_file(entry.path(), it->second.written, ec);
    }
  }
  if (auto err = s->compact()) return err;
  return s;
}

Error Store::commit(const Json& rec) {
  auto text = base::dumpJson(rec);
  if (!text) return text.error().wrap("store");
  if (auto err = journal_->append(*text)) return err;
  // Requests are checked before their records are written, so this does not fail; if it did, replay would
  // fail the same way and the state after a restart would still match.
  return state_.apply(rec);
}

Error Store::compact() {
  std::vector<std::string> texts;
  for (const auto& rec : state_.snapshot()) {
    auto text = base::dumpJson(rec);
    if (!text) return text.error().wrap("store: snapshot");
    texts.push_back(std::move(*text));
  }
  if (auto err = journal_->rewrite(texts)) return err;
  compactedSize_ = journal_->size();
  return Error();
}

Error Store::compactIfLarge() {
  if (journal_->size() < kCompactMinBytes || journal_->size() < 4 * compactedSize_) return Error();
  return compact();
}

std::filesystem::path Store::blobPath(const std::string& id) const { return dir_ / "blobs" / id; }

Error Store::writeBlob(const std::string& id, uint64_t offset, std::string_view data) {
  auto path = blobPath(id);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errorf("store: open blob: %s", base::errnoText(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errorf("store: write blob: %s", base::errnoText(err));
    }
    done += static_cast<size_t>(n);
  }
  int rc = ::fdatasync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return errorf("store: sync blob: %s", base::errnoText(err));
  if (offset == 0) return base::syncDir(path.parent_path());
  return Error();
}

Result<std::string> Store::readBlob(const std::string& id, uint64_t offset, uint64_t length) const {
  int fd = ::open(blobPath(id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("store: open blob: %s", base::errnoText(errno));
  std::string out(length, '\0');
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errorf("store: read blob: %s", base::errnoText(err));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

void Store::removeBlobFile(const std::string& id) {
  std::error_code ec;
  std::filesystem::remove(blobPath(id), ec);
}

}  // namespace quorl::testserver
