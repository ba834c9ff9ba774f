#pragma once
// Test helpers of the engine: timers that fire when the test says so, an in-memory server that a test scripts
// (directory, bundles, envelope queues, injected failures), a provisioned device on a real store (test::Dev),
// and access to the engine's internals. Tests drive the engine from their own thread, which then is the engine
// thread. The whole client against the stand-in server is in engine_harness.h, apart because it needs the
// server's library.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/tempdir.h"
#include "core/base/testing/fake_clock.h"
#include "core/cryptox/cryptox.h"
#include "core/engine/calls.h"
#include "core/engine/engine.h"
#include "core/engine/internal.h"
#include "core/group/senderkey.h"
#include "core/transport/auth.h"

namespace quorl::engine {

// Access to the engine's internals for tests.
class EngineTestPeer {
 public:
  explicit EngineTestPeer(Engine& e) : e_(e) {}
  void flush(const Context& ctx) { e_.flushOutbox(ctx); }
  // As once the engine loop runs: group changes reach the calls layer, whose tasks run under `ctx`.
  void running(const Context& ctx) { e_.runCtx_ = ctx; }
  // A flush as the engine loop runs it when a job waits: what it sends is settled by that job's commit.
  void flushBeforeAJob(const Context& ctx) { e_.flushFromLoop(ctx); }
  void push(const Context& ctx, const wire::Push& p) { e_.handlePush(ctx, p); }
  void envelope(const Context& ctx, const wire::Envelope& env) { e_.handleEnvelope(ctx, env); }
  void onConnected(const Context& ctx) { e_.onConnected(ctx); }
  void maintainSecurity(const Context& ctx) { e_.maintainSecurity(ctx); }
  void maintainPrekeys(const Context& ctx) { e_.maintainPrekeys(ctx); }
  void refillOPKs(const Context& ctx) { e_.refillOPKs(ctx); }
  // Runs the queued jobs (timer expiries, posted pushes) on this thread; returns how many ran.
  size_t runJobs(const Context& ctx) {
    size_t n = 0;
    while (auto job = e_.jobs_.tryPop()) {
      (*job)(ctx);
      ++n;
    }
    return n;
  }
  bool takeFlushRequest() { return e_.flushWanted_.take(); }
  // Waits until every transfer thread has ended (their outcome jobs are then queued).
  void waitTransfers() { e_.joinTransfers(true); }
  const std::set<std::string>& uploads() const { return e_.uploads_; }
  const std::set<std::string>& downloads() const { return e_.downloads_; }
  size_t mostDownloads() const { return e_.mostDownloads_; }
  size_t queuedDownloads() const { return e_.queuedDownloads_.size(); }
  void startDownload(const Context& ctx, const std::string& msgId) { e_.startDownload(ctx, msgId); }
  size_t queuedJobs() const { return e_.jobs_.size(); }
  const std::vector<wire::Envelope>& deferred() const { return e_.retryEnvs_; }
  std::chrono::milliseconds retryDelay() const { return e_.retryDelay_; }
  bool retryArmed() const { return e_.retryTimer_.has_value(); }
  void setFailEnvelope(std::function<Error(const wire::Envelope&)> f) { e_.failEnvelope_ = std::move(f); }
  // The group envelopes that wait for their sender key, and the clean-up of those that waited too long (every
  // batch of it, at once).
  size_t heldForKey() {
    size_t n = 0;
    Error err = e_.tx(Context::background(), [&](store::Tx& t) -> Error {
      auto size = t.waitingSize();
      if (size) n = static_cast<size_t>(size->first);
      return size.error();
    });
    EXPECT_FALSE(err) << err.text();
    return n;
  }
  // What the engine's start does for the group envelopes whose key came before a stop: opens them, every
  // batch at once.
  void openStoredKeys(const Context& ctx) {
    e_.openStoredKeys(ctx);
    runJobs(ctx);
  }
  void expireHeld(const Context& ctx) {
    while (e_.expireWaitingBatch(ctx)) {
    }
  }
  Error sendFanout(const Context& ctx, const std::string& msgId, const std::vector<std::string>& recipients,
                   std::span<const uint8_t> c) {
    return e_.sendFanout(ctx, msgId, recipients, c);
  }
  Error sendSingle(const Context& ctx, const std::string& msgId, const std::string& user, const std::string& dev,
                   std::span<const uint8_t> c) {
    return e_.sendSingle(ctx, msgId, user, dev, c);
  }
  Result<std::map<std::string, std::vector<wire::DeviceRecord>>> fetchDevices(const Context& ctx,
                                                                              const std::vector<std::string>& users) {
    return e_.fetchDevices(ctx, users);
  }
  Error change(const Context& ctx, const std::function<Error(store::Tx&, Effects&)>& fn) { return e_.change(ctx, fn); }
  Error enqueueContent(const Context& ctx, const content::Content& c, OutboxItem item) {
    return e_.tx(ctx, [&](store::Tx& t) { return e_.enqueueContent(t, c, item); });
  }
  std::string newMsgID() { return e_.newMsgID(); }
  std::map<std::string, std::shared_ptr<CallEntry>>& calls() { return e_.cr_->calls; }
  CallRuntime& callRuntime() { return *e_.cr_; }
  // Registers a call as if it had been placed or received, without any of the work that comes with it.
  void addCall(const std::string& id, const std::string& convId, apipb::CallState state, bool joined) {
    auto e = std::make_shared<CallEntry>();
    e->s = CallSession::New(id, convId, false, convId, "d", false, state);
    e->s.Joined = joined;
    e_.cr_->calls[id] = std::move(e);
  }
  content::GroupState signGroupState(const std::string& id, const std::string& name,
                                     const std::vector<std::string>& members, uint64_t version) {
    return e_.signGroupState(id, name, members, version);
  }
  // Encrypts raw (already padded) bytes to one device as a pairwise envelope from this engine's device.
  Result<wire::Envelope> seal(const Context& ctx, const std::string& user, const std::string& dev,
                              std::span<const uint8_t> padded, const std::string& msgId) {
    auto bundles = e_.prepareSessions(ctx, {Target{user, dev}});
    if (!bundles) return bundles.error();
    auto b = bundles->find(Target{user, dev});
    wire::Envelope env;
    Error err = e_.tx(ctx, [&](store::Tx& t) -> Error {
      auto s = e_.encryptTo(t, user, dev, b == bundles->end() ? nullptr : &b->second, padded);
      if (!s) return s.error();
      env.set_type(s->type);
      env.set_ciphertext(s->ciphertext);
      return Error();
    });
    if (err) return err;
    env.set_msg_id(msgId);
    env.set_from_user(e_.self_.Username);
    env.set_from_device(e_.self_.Device.ID);
    env.set_server_ts(1);
    return env;
  }

 private:
  Engine& e_;
};

// Timers that fire only when the test calls fire().
class ManualTimers : public Timers {
 public:
  Id after(std::chrono::milliseconds d, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    Id id = ++last_;
    if (!stopped_) pending_.push_back({id, d, std::move(fn)});
    armed_.push_back(d);
    return id;
  }
  void cancel(Id id) override {
    std::lock_guard lk(mu_);
    std::erase_if(pending_, [&](const Pending& p) { return p.id == id; });
  }
  void stop() override {
    std::lock_guard lk(mu_);
    stopped_ = true;
    pending_.clear();
  }
  // Fires every pending timer whose delay is at most `upTo` (all by default); returns how many fired.
  size_t fire(std::chrono::milliseconds upTo = std::chrono::hours(24)) {
    std::vector<Pending> due;
    {
      std::lock_guard lk(mu_);
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->d <= upTo) {
          due.push_back(std::move(*it));
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& p : due) p.fn();
    return due.size();
  }
  // The delays of every timer armed so far, in order.
  std::vector<std::chrono::milliseconds> armed() const {
    std::lock_guard lk(mu_);
    return armed_;
  }
  size_t pending() const {
    std::lock_guard lk(mu_);
    return pending_.size();
  }

 private:
  struct Pending {
    Id id;
    std::chrono::milliseconds d;
    std::function<void()> fn;
  };
  mutable std::mutex mu_;
  Id last_ = 0;
  bool stopped_ = false;
  std::vector<Pending> pending_;
  std::vector<std::chrono::milliseconds> armed_;
};

// An in-memory server: the directory, prekey bundles, envelope queues per device, and injected failures.
class FakeHub {
 public:
  struct Device {
    wire::DeviceRecord record;
    wire::SignedPreKey spk;
    std::deque<wire::OneTimePreKey> opks;
    std::vector<wire::Envelope> queue;
    std::vector<std::string> acks;
  };
  struct Account {
    base::Bytes ik;
    std::vector<std::string> order;
    std::map<std::string, Device> devices;
  };
  // The next requests of one case fail: with a server code, or (code ERR_OK) with a network error.
  struct Fault {
    wire::Request::BodyCase kind;
    wire::ErrorCode code;
    int count;
  };

  class Client : public Net {
   public:
    Client(FakeHub* hub, std::string user, std::string device)
        : hub_(hub), user_(std::move(user)), dev_(std::move(device)) {}
    bool Connected() const override { return connected; }
    Result<wire::Response> Do(const Context& ctx, const wire::Request& req) override {
      if (ctx.done()) return ctx.err();
      if (hang.load()) {
        // A server that takes requests and never answers: only the caller's context ends the wait.
        base::waitAny({&ctx.doneSignal()}, std::nullopt);
        return ctx.err();
      }
      return hub_->handle(*this, req);
    }
    Error Post(const wire::Request& req) override {
      if (!connected) return transport::connectionClosed();
      auto r = hub_->handle(*this, req);
      return r ? Error() : r.error();
    }
    std::atomic<bool> connected{true};
    std::atomic<bool> hang{false};
    std::vector<wire::Request> requests;  // under the hub's lock
    size_t count(wire::Request::BodyCase kind) {
      std::lock_guard lk(hub_->mu_);
      return std::count_if(requests.begin(), requests.end(),
                           [&](const wire::Request& r) { return r.body_case() == kind; });
    }
    std::vector<wire::Request> sent(wire::Request::BodyCase kind) {
      std::lock_guard lk(hub_->mu_);
      std::vector<wire::Request> out;
      for (const auto& r : requests) {
        if (r.body_case() == kind) out.push_back(r);
      }
      return out;
    }
    void fail(wire::Request::BodyCase kind, wire::ErrorCode code, int count = 1) {
      std::lock_guard lk(hub_->mu_);
      faults.push_back({kind, code, count});
    }
    std::deque<Fault> faults;

   private:
    friend class FakeHub;
    FakeHub* hub_;
    std::string user_, dev_;
  };

  std::shared_ptr<Client> client(const std::string& user, const std::string& device) {
    return std::make_shared<Client>(this, user, device);
  }

  void addDevice(const std::string& user, const base::Bytes& ik, const wire::DeviceRecord& rec,
                 const wire::SignedPreKey& spk, const std::vector<wire::OneTimePreKey>& opks) {
    std::lock_guard lk(mu_);
    auto& a = accounts[user];
    a.ik = ik;
    a.order.push_back(rec.device_id());
    auto& d = a.devices[rec.device_id()];
    d.record = rec;
    d.spk = spk;
    d.opks.assign(opks.begin(), opks.end());
  }

  // Takes the device's queued envelopes (a delivery; they stay on the server until acknowledged in reality).
  std::vector<wire::Envelope> take(const std::string& user, const std::string& device) {
    std::lock_guard lk(mu_);
    auto& q = accounts[user].devices[device].queue;
    auto out = std::move(q);
    q.clear();
    return out;
  }
  std::vector<std::string> acks(const std::string& user, const std::string& device) {
    std::lock_guard lk(mu_);
    return accounts[user].devices[device].acks;
  }

  std::mutex mu_;
  std::map<std::string, Account> accounts;
  // Changes every bundle handed out (under the hub's lock).
  std::function<void(wire::Bundle&)> bundleHook;
  std::map<std::string, wire::GroupInfo> groups;  // the server's group records
  struct Blob {
    uint64_t size = 0;
    std::string data;
    bool finished = false;
  };
  std::map<std::string, Blob> blobs;  // under the hub's lock
  // The forwarding unit's offer to every call join.
  std::string joinOffer = "v=0 offer a=candidate:1 1 udp 1 127.0.0.1 9 typ host";
  int64_t serverMs = 1'700'000'000'000;

 private:
  static wire::Response error(wire::ErrorCode code) {
    wire::Response r;
    r.set_error(code);
    r.set_error_message("injected");
    return r;
  }

  Result<wire::Response> handle(Client& c, const wire::Request& req) {
    std::lock_guard lk(mu_);
    c.requests.push_back(req);
    for (auto it = c.faults.begin(); it != c.faults.end(); ++it) {
      if (it->kind != req.body_case()) continue;
      auto code = it->code;
      if (--it->count <= 0) c.faults.erase(it);
      if (code == wire::ERR_OK) return transport::connectionClosed();
      return error(code);
    }
    wire::Response resp;
    switch (req.body_case()) {
      case wire::Request::kGetDevices:
        for (const auto& u : req.get_devices().usernames()) {
          auto a = accounts.find(u);
          if (a == accounts.end()) continue;
          auto* ud = resp.mutable_devices()->add_users();
          ud->set_username(u);
          ud->set_ik_sign_pub(str(a->second.ik));
          for (const auto& id : a->second.order) *ud->add_devices() = a->second.devices[id].record;
        }
        resp.mutable_devices();
        break;
      case wire::Request::kGetBundle: {
        auto a = accounts.find(req.get_bundle().username());
        if (a == accounts.end()) return error(wire::ERR_NOT_FOUND);
        auto d = a->second.devices.find(req.get_bundle().device_id());
        if (d == a->second.devices.end()) return error(wire::ERR_NOT_FOUND);
        auto* b = resp.mutable_bundle();
        b->set_username(a->first);
        b->set_ik_sign_pub(str(a->second.ik));
        *b->mutable_device() = d->second.record;
        *b->mutable_spk() = d->second.spk;
        if (!d->second.opks.empty()) {
          *b->mutable_opk() = d->second.opks.front();
          d->second.opks.pop_front();
        }
        if (bundleHook) bundleHook(*b);
        break;
      }
      case wire::Request::kSend: {
        const int64_t took = ++serverMs;  // one time per message, the same in every target's envelope
        for (const auto& t : req.send().targets()) {
          wire::Envelope env;
          env.set_msg_id(req.send().msg_id());
          env.set_from_user(c.user_);
          env.set_from_device(c.dev_);
          env.set_type(t.type());
          env.set_ciphertext(t.ciphertext());
          env.set_server_ts(took);
          accounts[t.username()].devices[t.device_id()].queue.push_back(std::move(env));
        }
        break;
      }
      case wire::Request::kAck:
        for (const auto& id : req.ack().msg_ids()) accounts[c.user_].devices[c.dev_].acks.push_back(id);
        break;
      case wire::Request::kUploadPrekeys: {
        auto& d = accounts[c.user_].devices[c.dev_];
        if (req.upload_prekeys().has_spk()) d.spk = req.upload_prekeys().spk();
        for (const auto& o : req.upload_prekeys().opks()) d.opks.push_back(o);
        break;
      }
      case wire::Request::kGetPresence:
        // Every known account is online; the others are left out, as a server does.
        for (const auto& u : req.get_presence().usernames()) {
          if (!accounts.count(u)) continue;
          auto* p = resp.mutable_presences()->add_items();
          p->set_username(u);
          p->set_state(wire::PRESENCE_ONLINE);
        }
        resp.mutable_presences();
        break;
      case wire::Request::kGroupCreate:
      case wire::Request::kGroupUpdate: {
        const bool create = req.has_group_create();
        const auto& id = create ? req.group_create().group_id() : req.group_update().group_id();
        const auto& members = create ? req.group_create().members() : req.group_update().members();
        auto& g = groups[id];
        g.set_group_id(id);
        if (create) g.set_creator(c.user_);
        *g.mutable_members() = members;
        g.set_version(create ? 1 : req.group_update().version());
        break;
      }
      case wire::Request::kGroupLeave:
      case wire::Request::kGetGroup:
      case wire::Request::kGroupSend: {
        const std::string& id = req.has_group_leave()  ? req.group_leave().group_id()
                                : req.has_get_group() ? req.get_group().group_id()
                                                      : req.group_send().group_id();
        auto g = groups.find(id);
        if (g == groups.end()) return error(wire::ERR_NOT_FOUND);
        auto* members = g->second.mutable_members();
        auto self = std::find(members->begin(), members->end(), c.user_);
        if (self == members->end()) return error(wire::ERR_NOT_GROUP_MEMBER);
        if (req.has_group_leave()) {
          members->erase(self);
        } else if (req.has_get_group()) {
          *resp.mutable_group_info() = g->second;
        } else {
          const int64_t took = ++serverMs;
          for (const auto& m : *members) {
            for (auto& [devId, d] : accounts[m].devices) {
              if (m == c.user_ && devId == c.dev_) continue;
              wire::Envelope env;
              env.set_msg_id(req.group_send().msg_id());
              env.set_from_user(c.user_);
              env.set_from_device(c.dev_);
              env.set_type(wire::ENVELOPE_GROUP);
              env.set_group_id(id);
              env.set_ciphertext(req.group_send().ciphertext());
              env.set_server_ts(took);
              d.queue.push_back(std::move(env));
            }
          }
        }
        break;
      }
      case wire::Request::kBlobCreate: {
        const std::string id = "blob-" + std::to_string(blobs.size() + 1);
        blobs[id].size = req.blob_create().size();
        resp.mutable_blob_created()->set_blob_id(id);
        break;
      }
      case wire::Request::kBlobWrite: {
        auto b = blobs.find(req.blob_write().blob_id());
        if (b == blobs.end() || req.blob_write().offset() != b->second.data.size()) return error(wire::ERR_BAD_REQUEST);
        b->second.data += req.blob_write().data();
        break;
      }
      case wire::Request::kBlobFinish: {
        auto b = blobs.find(req.blob_finish().blob_id());
        if (b == blobs.end() || b->second.data.size() != b->second.size) return error(wire::ERR_BAD_REQUEST);
        b->second.finished = true;
        break;
      }
      case wire::Request::kBlobRead: {
        auto b = blobs.find(req.blob_read().blob_id());
        if (b == blobs.end() || !b->second.finished) return error(wire::ERR_NOT_FOUND);
        const auto& r = req.blob_read();
        if (r.offset() >= b->second.data.size()) return error(wire::ERR_BAD_REQUEST);
        resp.mutable_blob_data()->set_size(b->second.data.size());
        resp.mutable_blob_data()->set_data(b->second.data.substr(r.offset(), r.length()));
        break;
      }
      case wire::Request::kCallJoin:
        resp.mutable_sfu_offer()->set_call_id(req.call_join().call_id());
        resp.mutable_sfu_offer()->set_sdp(joinOffer);
        break;
      case wire::Request::kSearchUsers: {
        const auto& q = req.search_users().query();
        auto* list = resp.mutable_user_list();
        for (auto it = accounts.lower_bound(q); it != accounts.end() && it->first.starts_with(q); ++it) {
          if (it->first == c.user_) continue;
          if (list->usernames_size() >= static_cast<int>(req.search_users().limit())) break;
          list->add_usernames(it->first);
        }
        break;
      }
      default:
        break;
    }
    return resp;
  }
};

// A fresh directory, removed with everything in it.
// Memory-backed by default: unit tests commit often and need no disk flushes.
class TempDir : public base::TempDir {
 public:
  explicit TempDir(bool memory = true)
      : base::TempDir("quorl-engine", memory ? base::scratchRoot() : std::filesystem::temp_directory_path()) {}
};

inline identity::Identity newAccount(const std::string& username) {
  return identity::Identity{username, identity::ProfileTest, cryptox::NewEd25519()};
}

inline identity::Identity sameAccount(const identity::Identity& a) {
  return identity::Identity{a.Username, a.Profile, a.Sign.clone()};
}

inline base::SecretBytes testDBKey() {
  base::SecretBytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i + 1);
  return k;
}

}  // namespace quorl::engine

namespace quorl::engine::test {

inline const Context& bg() {
  static const Context c = Context::background();
  return c;
}

// Appends the queued outbox items to out, decoded, oldest first.
inline Error readOutbox(store::Tx& t, std::vector<OutboxItem>& out) {
  auto rows = t.listOutbox();
  if (!rows) return rows.error();
  for (const auto& r : *rows) {
    auto item = parseItem(r.payload);
    if (!item) return item.error();
    out.push_back(std::move(*item));
  }
  return Error();
}

// The own sender key of a group, as stored.
inline Result<group::SenderKey> storedOwnKey(store::Tx& t, const std::string& groupId) {
  auto own = t.ownSenderKey(groupId);
  if (!own) return own.error();
  return group::Unmarshal(own->state.span());
}

// `n` messages of `own`'s key at step `iteration` of its chain, each validly signed by its owner (`user` on
// `device`) but sealed under another chain, so that no body opens: what only the key's owner can send, and
// what costs a walk of its gap to find out.
inline std::vector<content::SenderKeyMessage> unopenable(const group::SenderKey& own, const std::string& user,
                                                         const std::string& device, uint32_t iteration, int n) {
  group::SenderKey other = group::NewOwn(own.GroupID);
  other.KeyID = own.KeyID;
  other.SigningPriv = own.SigningPriv.clone();
  std::vector<content::SenderKeyMessage> out;
  for (int i = 0; i < n; ++i) {
    other.Iteration = iteration;
    auto m = other.Encrypt(user, device, base::bytesOf("x" + std::to_string(i)));
    EXPECT_TRUE(m) << m.error().text();
    if (m) out.push_back(std::move(*m));
  }
  other.Wipe();
  return out;
}

inline content::Content contentOf(const OutboxItem& item) {
  content::Content c;
  EXPECT_TRUE(c.ParseFromArray(item.content.data(), static_cast<int>(item.content.size())));
  return c;
}

struct Dev {
  Dev(FakeHub& hub, const identity::Identity& account, SystemTime start)
      : hub(hub), clock(std::make_shared<base::testing::FakeClock>()) {
    clock->setWall(start);
    auto st = store::Store::open(dir.path() / "db.sqlite", testDBKey().span());
    EXPECT_TRUE(st) << st.error().text();
    db = std::make_unique<store::Store>(std::move(*st));
    std::optional<Provisioned> prov;
    Error err = db->tx(bg(), [&](store::Tx& t) -> Error {
      auto p = Provision(t, account, identity::NewDevice(), clock->wallNow());
      if (!p) return p.error();
      prov = std::move(*p);
      return Error();
    });
    EXPECT_FALSE(err) << err.text();
    user = prov->Self.Username;
    id = prov->Self.Device.ID;
    hub.addDevice(user, prov->Self.IKSignPub, prov->Self.Record, prov->SPK, prov->OPKs);
    net = hub.client(user, id);
    timers = std::make_shared<ManualTimers>();
    build(std::move(prov->Self));
  }

  // As after a crash: the engine goes without settling anything, and a new one starts from the files.
  void restart() {
    eng.reset();
    timers = std::make_shared<ManualTimers>();  // the old engine stopped its own
    std::optional<SelfInfo> self;
    inTx([&](store::Tx& t) -> Error {
      auto s = LoadSelf(t);
      if (!s) return s.error();
      self = std::move(*s);
      return Error();
    });
    ASSERT_TRUE(self);
    build(std::move(*self));
  }

  void build(SelfInfo self) {
    Deps d;
    d.Store = db.get();
    d.Net = net;
    d.Self = std::move(self);
    // Transfer threads emit their progress beside the engine: the record takes one event at a time.
    d.Emit = [this](const apipb::Event& ev) {
      std::lock_guard lk(*eventsMu);
      if (onEvent) onEvent(ev);
      events.push_back(ev);
    };
    d.Clock = clock;
    d.Log = base::Logger([this](std::string_view line) { logs.emplace_back(line); }, base::Level::Info);
    d.Timers = timers;
    d.ReleaseMemoryAfter = releaseMemoryAfter;
    d.NewMedia = [this](call::MediaConfig cfg) -> Result<std::shared_ptr<CallMedia>> {
      if (!newMedia) return Error(base::ErrBadState);
      return newMedia(std::move(cfg));
    };
    d.Spawn = [](std::function<void()> fn) { fn(); };  // background work of calls runs at once, in order
    eng = Engine::New(std::move(d));
  }

  EngineTestPeer peer() { return EngineTestPeer(*eng); }

  // Delivers every envelope the server holds for this device, in order.
  size_t deliver() {
    auto envs = hub.take(user, id);
    for (const auto& e : envs) peer().envelope(bg(), e);
    return envs.size();
  }

  // Posts the envelopes as the session's thread does, in order, then runs the engine's jobs: deliveries waiting
  // together, as a connection brings them. At most a few hundred: the job queue must have room.
  void arrive(const std::vector<wire::Envelope>& envs) {
    for (const auto& e : envs) {
      wire::Push p;
      *p.mutable_deliver() = e;
      eng->HandlePush(std::move(p));
    }
    peer().runJobs(bg());
  }

  // The Ack requests from `from` on, each as its list of ids.
  std::vector<std::vector<std::string>> ackRequests(size_t from) {
    std::vector<std::vector<std::string>> out;
    auto reqs = net->sent(wire::Request::kAck);
    for (size_t i = from; i < reqs.size(); ++i) {
      out.emplace_back(reqs[i].ack().msg_ids().begin(), reqs[i].ack().msg_ids().end());
    }
    return out;
  }

  std::vector<apipb::Event> take() {
    auto out = std::move(events);
    events.clear();
    return out;
  }

  std::vector<apipb::Event> ofCase(apipb::Event::BodyCase c) const {
    std::vector<apipb::Event> out;
    for (const auto& e : events) {
      if (e.body_case() == c) out.push_back(e);
    }
    return out;
  }

  template <class F>
  void inTx(F&& body) {
    Error err = db->tx(bg(), [&](store::Tx& t) -> Error { return body(t); });
    ASSERT_FALSE(err) << err.text();
  }

  std::vector<store::Message> messages(const std::string& conv) {
    std::vector<store::Message> out;
    inTx([&](store::Tx& t) -> Error {
      auto r = t.listMessages(conv, 0, "", 1000);
      if (!r) return r.error();
      out = std::move(*r);
      return Error();
    });
    return out;
  }

  size_t outboxRows() {
    size_t n = 0;
    inTx([&](store::Tx& t) -> Error {
      auto r = t.listOutbox();
      if (!r) return r.error();
      n = r->size();
      return Error();
    });
    return n;
  }

  std::vector<OutboxItem> outbox() {
    std::vector<OutboxItem> out;
    inTx([&](store::Tx& t) { return readOutbox(t, out); });
    return out;
  }

  store::Conversation startDirect(const std::string& peerName) {
    auto c = eng->StartDirect(bg(), peerName);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : store::Conversation{};
  }

  // A new group with these members, its state sent to them; the group's id.
  std::string createGroup(const std::string& name, const std::vector<std::string>& members) {
    auto c = eng->CreateGroup(bg(), name, members);
    EXPECT_TRUE(c) << c.error().text();
    peer().takeFlushRequest();
    peer().flush(bg());
    return c ? c->id : std::string();
  }

  store::Message send(const std::string& conv, const std::string& text) {
    auto m = eng->SendText(bg(), conv, text);
    EXPECT_TRUE(m) << m.error().text();
    peer().takeFlushRequest();
    return m ? *m : store::Message{};
  }

  FakeHub& hub;
  std::shared_ptr<base::testing::FakeClock> clock;
  TempDir dir;
  std::unique_ptr<store::Store> db;
  std::string user, id;
  std::shared_ptr<FakeHub::Client> net;
  std::shared_ptr<ManualTimers> timers;
  size_t releaseMemoryAfter = 0;  // the engine's default unless set before restart()
  std::vector<apipb::Event> events;
  std::shared_ptr<std::mutex> eventsMu = std::make_shared<std::mutex>();
  // Called with every event as it is emitted, before it is recorded (null: none).
  std::function<void(const apipb::Event&)> onEvent;
  std::vector<std::string> logs;  // every line at INFO and above
  // Makes each call's media; none fails the media start.
  std::function<Result<std::shared_ptr<CallMedia>>(call::MediaConfig)> newMedia;
  std::unique_ptr<Engine> eng;

  size_t logged(std::string_view text) const {
    return std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }
};

inline SystemTime t0() { return SystemTime(std::chrono::seconds(1'700'000'000)); }

}  // namespace quorl::engine::test
