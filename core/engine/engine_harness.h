#pragma once
// A whole client for tests and benchmarks against the stand-in server: a store on disk, the account set up
// as the core interface does it (provision, register or add the device), and the server session and the
// engine each on a thread of their own. Stopping and starting again on the same directory is a restart.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/testing/test_limit.h"
#include "core/engine/account.h"
#include "core/engine/engine.h"
#include "core/engine/engine_testing.h"
#include "core/engine/history.h"
#include "core/engine/internal.h"
#include "core/transport/auth.h"
#include "core/transport/session.h"
#include "testserver/server.h"

namespace quorl::engine::harness {

using namespace std::chrono_literals;

class Client {
 public:
  Client(testserver::Server& srv, std::filesystem::path dir) : srv_(srv), dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }
  ~Client() { stop(); }

  // Creates the account with this as its first device (registering) or adds this device to it.
  Error setUp(const identity::Identity& account, bool registering) {
    auto st = store::Store::open(dir_ / "db.sqlite", testDBKey().span());
    if (!st) return st.error();
    std::optional<Provisioned> prov;
    Error err = st->tx(Context::background(), [&](store::Tx& t) -> Error {
      auto p = Provision(t, account, identity::NewDevice(), std::chrono::system_clock::now());
      if (!p) return p.error();
      prov = std::move(*p);
      return InitHistory(t, registering);
    });
    if (err) return err;
    Context ctx = Context::background().withTimeout(15s);
    auto conn = transport::Dial(ctx, srv_.url(), dialOptions());
    if (!conn) return conn.error();
    err = registering ? RegisterAccount(ctx, **conn, srv_.serverId(), account, prov->SPK, prov->Self, prov->OPKs)
                      : AddAccountDevice(ctx, **conn, prov->SPK, prov->OPKs, prov->Self);
    (*conn)->Close();
    if (err) return err;
    return st->close();
  }

  // Opens the store and runs the session and the engine, as the core interface's start of an unlocked
  // account does. `beforeRun` may adjust the engine before its thread starts.
  Error start(const std::function<void(Engine&)>& beforeRun = {}) {
    auto st = store::Store::open(dir_ / "db.sqlite", testDBKey().span());
    if (!st) return st.error();
    db_ = std::make_unique<store::Store>(std::move(*st));
    std::optional<SelfInfo> self;
    Error err = db_->tx(Context::background(), [&](store::Tx& t) -> Error {
      auto s = LoadSelf(t);
      if (!s) return s.error();
      self = std::move(*s);
      return Error();
    });
    if (err) return err;
    username_ = self->Username;
    deviceId_ = self->Device.ID;

    transport::SessionConfig cfg;
    cfg.ServerID = srv_.serverId();
    cfg.Dial = [this](const Context& ctx) {
      auto conn = transport::Dial(ctx, srv_.url(), dialOptions());
      if (conn) {
        std::lock_guard lk(mu_);
        conn_ = *conn;
      }
      return conn;
    };
    cfg.Username = self->Username;
    cfg.DeviceID = self->Device.ID;
    cfg.Key = self->Device.Key.clone();
    cfg.OnPush = [this](wire::Push p) { eng_->HandlePush(std::move(p)); };
    cfg.OnConnected = [this] { eng_->OnConnected(); };
    cfg.OnState = [this](bool up) {
      std::lock_guard lk(mu_);
      connected_ = up;
      cv_.notify_all();
    };
    cfg.MinBackoff = 100ms;
    cfg.MaxBackoff = 500ms;
    session_ = transport::NewSession(std::move(cfg));

    Deps d;
    d.Store = db_.get();
    d.Net = sessionNet(session_);
    d.Self = std::move(*self);
    d.Emit = [this](const apipb::Event& ev) {
      std::lock_guard lk(mu_);
      if (onEvent_) onEvent_(ev);
      if (keepEvents) events_.push_back(ev);
      cv_.notify_all();
    };
    d.Log = base::Logger([](std::string_view) {}, base::Level::Error);
    if (adjustDeps) adjustDeps(d);
    eng_ = Engine::New(std::move(d));
    if (beforeRun) beforeRun(*eng_);
    ctx_ = Context::background().withCancel();
    engineThread_ = std::thread([this] { eng_->Run(*ctx_); });
    sessionThread_ = std::thread([this] { session_->Run(*ctx_); });
    return Error();
  }

  // Stops both threads and closes the store; the data stays for a restart.
  void stop() {
    if (!ctx_) return;
    ctx_->cancel();
    if (engineThread_.joinable()) engineThread_.join();
    if (sessionThread_.joinable()) sessionThread_.join();
    eng_.reset();
    session_.reset();
    if (db_) (void)db_->close();
    db_.reset();
    ctx_.reset();
    std::lock_guard lk(mu_);
    connected_ = false;
    conn_.reset();
  }

  // The pushes waiting in the queue of the latest connection dialled (none before the first).
  size_t queuedPushes() {
    std::shared_ptr<transport::Conn> conn;
    {
      std::lock_guard lk(mu_);
      conn = conn_;
    }
    return conn ? conn->QueuedPushes() : 0;
  }

  bool waitConnected(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return connected_; });
  }

  bool waitDisconnected(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return !connected_; });
  }

  // Waits until an event satisfies pred (looking at every event received so far).
  bool waitEvent(const std::function<bool(const apipb::Event&)>& pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (const auto& e : events_) {
        if (pred(e)) return true;
      }
      return false;
    });
  }

  bool waitMessage(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return waitEvent(
        [&](const apipb::Event& e) { return e.has_message_added() && e.message_added().message().text() == text; },
        timeout);
  }

  // Every event received so far, in order.
  std::vector<apipb::Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  size_t countAdded(const std::string& text) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += e.has_message_added() && e.message_added().message().text() == text;
    return n;
  }

  // Runs a command on the engine thread. The engine still runs a queued job after its caller has stopped
  // waiting, and the commands here refer to the caller's locals: so this returns only once the job has run
  // or been dropped, even past the deadline (a loaded machine), never leaving it to use what has gone.
  Error run(const std::function<Error(const Context&)>& fn) {
    auto released = std::make_shared<std::promise<void>>();
    std::future<void> gone = released->get_future();
    auto guard = std::shared_ptr<void>(nullptr, [released](void*) { released->set_value(); });
    Error err = eng_->Do(Context::background().withTimeout(30s), [fn, guard](const Context& ctx) { return fn(ctx); });
    guard.reset();
    if (err) gone.wait_for(120s);
    return err;
  }

  Result<store::Message> sendText(const std::string& conv, const std::string& text) {
    std::optional<store::Message> out;
    Error err = run([&](const Context& ctx) -> Error {
      auto m = eng_->SendText(ctx, conv, text);
      if (!m) return m.error();
      out = *m;
      return Error();
    });
    if (err) return err;
    return *out;
  }

  Error startDirect(const std::string& user) {
    return run([&](const Context& ctx) { return eng_->StartDirect(ctx, user).error(); });
  }

  std::vector<store::Message> messages(const std::string& conv) {
    std::vector<store::Message> out;
    (void)run([&](const Context& ctx) {
      return db_->tx(ctx, [&](store::Tx& t) -> Error {
        auto r = t.listMessages(conv, 0, "", 10000);
        if (!r) return r.error();
        out = std::move(*r);
        return Error();
      });
    });
    return out;
  }

  const std::string& username() const { return username_; }
  const std::string& deviceId() const { return deviceId_; }
  Engine& engine() { return *eng_; }
  // Drops the connection; the session dials again at once.
  void kick() { session_->Kick(); }
  // Changes the engine's dependencies before each start (media, audio, ring time).
  std::function<void(Deps&)> adjustDeps;
  // False: events reach the onEvent function only, and the list behind waitEvent stays as it is (a benchmark
  // of the client's memory).
  bool keepEvents = true;
  // `fn` is called under the event lock for every event from now on, before it is recorded (null: none).
  // Set through the lock: the engine's thread may be delivering an event at that moment.
  void setOnEvent(std::function<void(const apipb::Event&)> fn) {
    std::lock_guard lk(mu_);
    onEvent_ = std::move(fn);
  }

  transport::DialOptions dialOptions() const {
    transport::DialOptions o;
    o.PinSHA256 = srv_.fingerprint();
    return o;
  }

 private:
  testserver::Server& srv_;
  std::filesystem::path dir_;
  std::unique_ptr<store::Store> db_;
  std::shared_ptr<transport::Session> session_;
  std::shared_ptr<transport::Conn> conn_;  // under mu_
  std::unique_ptr<Engine> eng_;
  std::optional<Context> ctx_;
  std::thread engineThread_, sessionThread_;
  std::string username_, deviceId_;
  std::mutex mu_;
  std::function<void(const apipb::Event&)> onEvent_;  // under mu_
  std::condition_variable cv_;
  std::vector<apipb::Event> events_;
  bool connected_ = false;
};

// The engine's timers with every delay cut by `factor`: a test that waits out several retries in a row.
class FastTimers : public Timers {
 public:
  explicit FastTimers(int factor) : factor_(factor) {}
  Id after(std::chrono::milliseconds d, std::function<void()> fn) override {
    return inner_->after(d / factor_, std::move(fn));
  }
  void cancel(Id id) override { inner_->cancel(id); }
  void stop() override { inner_->stop(); }

 private:
  int factor_;
  std::shared_ptr<Timers> inner_ = newTimerThread(base::Clock::real());
};

// The machine's clocks with the date moved by `skew` (a device whose clock is wrong; `shift` moves it further),
// and both moved on by `advance` (minutes passing at once).
class SkewedClock : public base::Clock {
 public:
  explicit SkewedClock(std::chrono::milliseconds skew = {}) : skew_(skew.count()) {}
  void advance(std::chrono::milliseconds d) { passed_ += d.count(); }
  void shift(std::chrono::milliseconds d) { skew_ += d.count(); }
  time_point now() override { return base::Clock::real()->now() + passed(); }
  base::WallTime wallNow() override {
    return base::Clock::real()->wallNow() + std::chrono::milliseconds(skew_.load()) + passed();
  }
  std::optional<size_t> waitUntil(time_point deadline, const std::vector<const base::Waitable*>& wake) override {
    return base::Clock::real()->waitUntil(deadline - passed(), wake);
  }

 private:
  std::chrono::milliseconds passed() const { return std::chrono::milliseconds(passed_.load()); }
  std::atomic<int64_t> skew_;
  std::atomic<int64_t> passed_{0};
};

// A stand-in for benchmarks: its data in `dir`, its log quiet but for errors.
inline base::Result<std::unique_ptr<testserver::Server>> quietServer(const std::filesystem::path& dir,
                                                                     size_t pushWindow = testserver::kPushWindow) {
  testserver::Options o;
  o.dataDir = dir;
  o.pushWindow = pushWindow;
  o.log = base::Logger([](std::string_view) {}, base::Level::Error);
  return testserver::Server::start(std::move(o));
}

// A device registered directly on a bare connection, for the stand-in's own rate in benchmarks.
struct BareDevice {
  identity::Identity account;
  identity::Device device = identity::NewDevice();
  std::shared_ptr<transport::Conn> conn;

  Error connect(testserver::Server& srv, bool registering) {
    Context ctx = Context::background().withTimeout(15s);
    transport::DialOptions o;
    o.PinSHA256 = srv.fingerprint();
    auto c = transport::Dial(ctx, srv.url(), o);
    if (!c) return c.error();
    conn = *c;
    if (registering) {
      auto spkKey = cryptox::NewX25519();
      wire::SignedPreKey spk;
      spk.set_spk_id(1);
      spk.set_pub(str(spkKey.publicKey()));
      spk.set_sig(str(device.SignSPK(1, spkKey.publicKey())));
      SelfInfo self;
      self.Username = account.Username;
      self.IKSignPub = account.Public();
      self.KDFVersion = account.Profile.Version;
      self.Record = device.Record(account);
      self.Device.ID = device.ID;
      if (Error e = RegisterAccount(ctx, *conn, srv.serverId(), account, spk, self, {})) return e;
      conn->Close();
      return connect(srv, false);
    }
    return transport::Authenticate(ctx, *conn, srv.serverId(), account.Username, device.ID, device.Key,
                                   std::chrono::system_clock::now());
  }
};

// Waits until `pred` holds, looking every 50 ms; false if it still does not after `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// Posts group sends from `from` without waiting for their answers but the last's: once it is answered, the
// stand-in has queued them all. The last is called only once the stand-in has taken in the others, so that its
// request time-out bounds one request's handling, not the thousands still in line on a loaded machine.
inline Error postGroupSends(const testserver::Server& srv, Client& from, const std::vector<wire::Request>& reqs) {
  if (reqs.empty()) return Error();
  const uint64_t before = srv.requestCount(wire::Request::kGroupSend);
  for (size_t i = 0; i + 1 < reqs.size(); ++i) {
    if (Error e = from.engine().post(reqs[i])) return e;
  }
  const uint64_t others = reqs.size() - 1;
  if (!srv.awaitState([&] { return srv.requestCount(wire::Request::kGroupSend) >= before + others; },
                      base::testing::patient(60s))) {
    return base::errorf("the stand-in took in %d of %d group sends",
                        static_cast<int>(srv.requestCount(wire::Request::kGroupSend) - before),
                        static_cast<int>(others));
  }
  return from.run([&](const Context& ctx) { return from.engine().call(ctx, reqs.back()).error(); });
}

// A response's error, or none.
inline Error checked(Result<wire::Response> resp) {
  auto r = transport::Check(std::move(resp));
  return r ? Error() : r.error();
}

// A test over the real stand-in server, with the server's data and each client's data on disk in scratch
// directories (so a restarted client reads its store back from the file).
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::Options o;
    o.dataDir = serverDir_.path();
    o.log = base::Logger([](std::string_view) {}, base::Level::Error);
    auto s = testserver::Server::start(std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    srv_ = std::move(*s);
  }

  std::unique_ptr<Client> client(const std::string& name) {
    return std::make_unique<Client>(*srv_, dataDir_.path() / name);
  }

  std::unique_ptr<Client> registered(const std::string& name, const identity::Identity& acct) {
    auto c = client(name);
    Error err = c->setUp(acct, true);
    EXPECT_FALSE(err) << err.text();
    return c;
  }

  // Starts each client and waits until it is connected; callers wrap it in ASSERT_NO_FATAL_FAILURE.
  static void connectAll(std::initializer_list<Client*> clients) {
    for (auto* c : clients) {
      ASSERT_FALSE(c->start()) << c->username();
      ASSERT_TRUE(c->waitConnected()) << c->username();
    }
  }

  TempDir serverDir_{false};
  TempDir dataDir_{false};
  std::unique_ptr<testserver::Server> srv_;
};

}  // namespace quorl::engine::harness
