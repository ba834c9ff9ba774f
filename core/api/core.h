#pragma once
// The facade behind one open handle: it owns one data directory for as long as the handle is open, holds its
// advisory lock, runs the lock states, dispatches every command and delivers every event, in order, on one
// dispatcher thread.
//
//   auto core = api::Core::Open(cfg);
//   if (!core) return core.error();
//   (*core)->SetEventHandler([](const v1::Event& ev) { ... });
//   v1::Result res = (*core)->Call(base::Context::background(), cmd);
//   (*core)->Close();

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>

#include "api/v1/api.pb.h"
#include "core/api/serverconf.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/sync.h"
#include "core/base/thread_annotations.h"
#include "core/call/audio/port.h"
#include "core/identity/identity.h"
#include "core/netx/proxy.h"
#include "core/platform/secret/secret.h"
#include "core/store/store.h"
#include "core/store/vault/vault.h"
#include "core/transport/conn.h"

namespace quorl::api {

using base::Error;
using base::Result;

inline constexpr base::Sentinel ErrDataDirInUse{"api: data directory is in use by another process"};

struct Config {
  std::string DataDir;  // absolute
  std::string Profile;  // key-derivation profile: "v1", or "test" (the testing library only)
  std::shared_ptr<secret::SecretStore> SecretStore;
  bool InsecureSecretStore = false;
  base::Logger Logger;

  // Set only by the testing library. Extra trusted roots in PEM form (empty: the system's roots), and a
  // server taken as confirmed without a certificate pin.
  std::string TestRootsPEM;
  std::string PresetServerURL;
  std::string PresetServerID;
  // Messages per batch of the one-time search indexing when a database from before it is opened.
  uint64_t SearchIndexBatch = store::IndexProgress::kBatch;
};

class Core {
 public:
  using EventHandler = std::function<void(const v1::Event&)>;

  // Creates the directory (0700) if needed and locks it. Opens no database and no connection.
  static Result<std::unique_ptr<Core>> Open(Config cfg);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Stops an unlocked account, delivers every queued event and releases the directory. Idempotent.
  void Close();
  // The first step of Close, safe while a command runs: a command waiting on a server of its own (a server
  // probe, a username check) ends at once, so that a close need not wait out its deadline. Close follows.
  void BeginClose() { closeCtx_.cancel(); }

  // Replaces the event handler; none drops the events taken from then on.
  void SetEventHandler(EventHandler handler);
  // Queues one event for the dispatcher; never waits for the consumer. Safe from any thread.
  void emit(v1::Event ev);

  // Runs one command; failures travel inside the Result.
  [[nodiscard]] v1::Result Call(const base::Context& ctx, const v1::Command& cmd);

  void AudioPush(std::span<const int16_t> samples) { audio_->Push(samples); }
  const audio::Port& audio() const { return *audio_; }

  // The server session's report of a server whose identity no longer matches: one error event per distinct
  // text, however often the session retries.
  void reportIdentityChanged(const Error& err);
  // The server session's report of a log-in the server refused: one error event per distinct refusal, until a
  // connection succeeds, however often the session retries.
  void reportRefusal(const Error& err);

 private:
  explicit Core(Config cfg);
  void dispatchLoop();

  // Commands (the lock-independent ones and the unlocked dispatch), each under the command lock.
  v1::Result unlocked(const base::Context& ctx, const v1::Command& cmd) REQUIRES(opMu_);
  v1::Result status() REQUIRES(opMu_);
  v1::Result generatePassphrase(const v1::GeneratePassphrase& cmd) REQUIRES(opMu_);
  v1::Result unlock(const std::string& password) REQUIRES(opMu_);
  v1::Result lock() REQUIRES(opMu_);
  v1::Result changeUnlockPassword(const v1::ChangeUnlockPassword& cmd) REQUIRES(opMu_);
  v1::Result resetAccount() REQUIRES(opMu_);
  v1::Result onboard(const base::Context& ctx, const std::string& username, const std::string& passphrase,
                     const std::string& unlockPassword, bool registering) REQUIRES(opMu_);
  v1::Result probeServer(const base::Context& ctx, const std::string& address) REQUIRES(opMu_);
  v1::Result confirmServer(const v1::ConfirmServer& cmd) REQUIRES(opMu_);
  v1::Result getServer() REQUIRES(opMu_);
  v1::Result setProxy(const v1::SetProxy& cmd) REQUIRES(opMu_);
  v1::Result checkUsername(const base::Context& ctx, const std::string& username) REQUIRES(opMu_);
  v1::Result removeDevice(const base::Context& ctx, const v1::RemoveDevice& cmd) REQUIRES(opMu_);
  // The call commands: engine jobs answering a CallInfo, statistics or nothing.
  v1::Result callCommand(const base::Context& ctx, const v1::Command& cmd) REQUIRES(opMu_);
  // Runs without the command lock, beside every other command; `ctx` ends when the facade closes.
  v1::Result testConnectivity(const base::Context& ctx, const std::string& address);
  // Avatar, settings, presence and user search: engine jobs.
  v1::Result profileCommand(const base::Context& ctx, const v1::Command& cmd) REQUIRES(opMu_);
  v1::Result securityCommand(const base::Context& ctx, const v1::Command& cmd) REQUIRES(opMu_);

  // The unlocked account.
  // The database's search indexing reported as SearchIndexProgress events, for any command that opens it.
  store::IndexProgress indexProgress();
  // Takes the open database; on failure it is closed again and nothing runs.
  Error startLocked(store::Store st) REQUIRES(opMu_);
  void stopLocked() REQUIRES(opMu_);
  bool isUnlocked() const REQUIRES(opMu_);
  v1::AppState lockState() const REQUIRES(opMu_);
  void kickSession() REQUIRES(opMu_);  // reconnects a running server session at once

  // Server settings.
  serverConf srvSnapshot() const;
  Error updateServer(const std::function<void(serverConf&)>& change);
  transport::DialOptions dialOptions() const;
  Result<std::shared_ptr<transport::Conn>> dial(const base::Context& ctx) const;
  bool onboardingState() const REQUIRES(opMu_);
  netx::Proxy proxy() const;

  // A context that ends when its parent ends or the facade closes; released (and cancelled) on scope exit.
  class Bound {
   public:
    Bound(const base::Context& parent, const base::Context& closeCtx)
        : ctx(parent.withCancel()), reg_(closeCtx.onDone([c = ctx] { c.cancel(); })) {}
    ~Bound() {
      reg_.reset();
      ctx.cancel();
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    const base::Context ctx;

   private:
    base::Context::Registration reg_;
  };

  const Config cfg_;
  int lockFd_ GUARDED_BY(opMu_) = -1;
  const identity::Profile idp_;
  vault::Vault vault_;
  const base::Logger log_;
  const std::shared_ptr<audio::Port> audio_ = std::make_shared<audio::Port>();

  mutable base::SharedMutex hmu_;
  EventHandler handler_ GUARDED_BY(hmu_);

  base::Mutex evMu_;
  std::condition_variable evCond_;
  std::deque<v1::Event> evQ_ GUARDED_BY(evMu_);
  bool evClosed_ GUARDED_BY(evMu_) = false;
  base::DoneSignal evDone_;
  std::string idChanged_ GUARDED_BY(evMu_);
  std::string refused_ GUARDED_BY(evMu_);
  std::thread dispatcher_;

  mutable base::SharedMutex srvMu_;
  serverConf srv_ GUARDED_BY(srvMu_);

  base::Context closeCtx_;

  // The command lock: one command of the handle at a time.
  base::Mutex opMu_;
  // The unlocked account, present while unlocked.
  struct Account;
  std::unique_ptr<Account> acct_ GUARDED_BY(opMu_);
  bool closed_ GUARDED_BY(opMu_) = false;
};

}  // namespace quorl::api
