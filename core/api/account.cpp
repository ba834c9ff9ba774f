// The lock states of an account's local data, the commands that move between them and the start and stop of
// the unlocked account. Everything here runs on the calling thread under the command lock.

#include "core/api/account.h"

#include <chrono>

#include "core/api/result.h"
#include "core/engine/engine.h"
#include "core/engine/net.h"
#include "core/identity/identity.h"

namespace quorl::api {

using base::Error;

namespace {

constexpr std::string_view kWrongPassword = "wrong password";
constexpr std::string_view kLocalDataWiped = "local data wiped";

v1::Event lockStateEvent(v1::AppState state) {
  v1::Event ev;
  ev.mutable_lock_state()->set_state(state);
  return ev;
}

v1::Event wipedEvent() {
  v1::Event ev;
  ev.mutable_wiped();
  return ev;
}

v1::Result wrongPasswordAnswer(int remaining) {
  v1::Result res = answer(v1::API_WRONG_PASSWORD, std::string(kWrongPassword));
  res.mutable_unlock()->set_remaining_attempts(static_cast<uint32_t>(remaining));
  return res;
}

}  // namespace

bool Core::isUnlocked() const { return acct_ && acct_->eng; }

v1::AppState Core::lockState() const {
  if (isUnlocked()) return v1::STATE_UNLOCKED;
  switch (vault_.State()) {
    case vault::VaultState::Locked:
      return v1::STATE_LOCKED;
    case vault::VaultState::Wiped:
      return v1::STATE_WIPED;
    case vault::VaultState::None:
      break;
  }
  return v1::STATE_NEEDS_ONBOARDING;
}

v1::Result Core::status() {
  v1::Result res;
  auto* st = res.mutable_status();
  v1::AppState state = lockState();
  st->set_state(state);
  if (auto r = vault_.ReadResidual()) st->set_username(r->Username);
  st->set_insecure_secret_store(cfg_.InsecureSecretStore);
  if (state == v1::STATE_LOCKED) st->set_remaining_attempts(static_cast<uint32_t>(vault_.Remaining()));
  st->set_server_configured(srvSnapshot().configured());
  return res;
}

v1::Result Core::generatePassphrase(const v1::GeneratePassphrase& cmd) {
  auto phrase = identity::NewPassphrase(base::bytesOf(cmd.user_entropy()));
  if (!phrase) return toResult(phrase.error());
  v1::Result res;
  res.mutable_passphrase()->set_passphrase(std::string(phrase->view()));
  return res;
}

store::IndexProgress Core::indexProgress() {
  return {.report =
              [this](uint64_t done, uint64_t total) {
                v1::Event ev;
                ev.mutable_search_index()->set_done(done);
                ev.mutable_search_index()->set_total(total);
                emit(std::move(ev));
              },
          .batch = cfg_.SearchIndexBatch};
}

v1::Result Core::unlock(const std::string& password) {
  if (isUnlocked()) return {};
  int remaining = 0;
  auto key = vault_.Unlock(password, &remaining);
  if (!key) {
    const Error& err = key.error();
    if (err.is(vault::ErrWrongPassword)) return wrongPasswordAnswer(remaining);
    if (err.is(vault::ErrWiped)) {
      emit(wipedEvent());
      emit(lockStateEvent(v1::STATE_WIPED));
      v1::Result res = answer(v1::API_WIPED, std::string(kLocalDataWiped));
      res.mutable_unlock()->set_wiped(true);
      return res;
    }
    if (err.is(vault::ErrNotCreated)) return answer(v1::API_BAD_STATE, "not set up");
    return toResult(err);
  }
  // The account exists (its vault does): a missing database is lost data, never a new empty one.
  auto st = store::Store::open(vault_.DBPath(), key->span(), store::OpenMode::Existing, indexProgress());
  key->clear();
  if (!st) return toResult(st.error());
  if (Error err = startLocked(std::move(*st))) return toResult(err);  // the database is closed again
  v1::Result res;
  res.mutable_unlock()->set_remaining_attempts(3);
  return res;
}

v1::Result Core::lock() {
  stopLocked();
  emit(lockStateEvent(v1::STATE_LOCKED));
  return {};
}

v1::Result Core::changeUnlockPassword(const v1::ChangeUnlockPassword& cmd) {
  Error err = vault_.ChangePassword(cmd.old_password(), cmd.new_password());
  if (!err) return {};
  if (err.is(vault::ErrPasswordTooShort) || err.is(vault::ErrSecureStorageUnavailable)) return toResult(err);
  if (err.is(vault::ErrWrongPassword)) return wrongPasswordAnswer(vault_.Remaining());

  // Any other failure, the attempt that used the last try included, locks the account; a wipe that did not
  // complete is tried once more.
  stopLocked();
  if (vault_.State() != vault::VaultState::Wiped && (err.is(vault::ErrWiped) || vault_.Remaining() == 0)) {
    if (Error werr = vault_.Wipe()) log_.error("wipe retry failed", {{"err", werr}});
  }
  if (vault_.State() == vault::VaultState::Wiped) {
    emit(wipedEvent());
    emit(lockStateEvent(v1::STATE_WIPED));
    return answer(v1::API_WIPED, std::string(kLocalDataWiped));
  }
  emit(lockStateEvent(v1::STATE_LOCKED));
  return toResult(err);
}

v1::Result Core::resetAccount() {
  if (isUnlocked()) return answer(v1::API_BAD_STATE, "lock the app before resetting the account");
  const v1::AppState before = lockState();
  if (Error err = vault_.Destroy()) {
    // A destroy that failed part-way may already have removed the vault: the program must not go on showing
    // an account state that no longer holds.
    if (v1::AppState now = lockState(); now != before) emit(lockStateEvent(now));
    return toResult(err);
  }
  Error err = updateServer([](serverConf& c) {
    c.URL.clear();
    c.ServerID.clear();
    c.CertSHA256.clear();
  });
  // The vault is gone whether or not the settings could be saved, so the new state is announced either way.
  if (err) log_.error("reset account: clear server", {{"err", err}});
  emit(lockStateEvent(v1::STATE_NEEDS_ONBOARDING));
  return toResult(err);
}

Error Core::startLocked(store::Store st) {
  std::optional<engine::SelfInfo> self;
  Error err = st.tx(base::Context::background(), [&](store::Tx& tx) -> Error {
    auto loaded = engine::LoadSelf(tx);
    if (!loaded) return loaded.error();
    self = std::move(*loaded);
    return {};
  });
  if (err) {
    if (Error cerr = st.close()) log_.warn("close database", {{"err", cerr}});
    // A database without the own account is as lost as a missing one (an older version created an empty
    // one in place of a deleted file).
    if (err.is(store::ErrNotFound)) return base::errorf("%w: %w", Error(store::ErrLocalDataMissing), err);
    return err;
  }

  auto acct = std::make_unique<Account>();
  Account* a = acct.get();
  a->st.emplace(std::move(st));
  a->username = self->Username;
  a->kdfVersion = self->KDFVersion;

  // The session's callbacks fire only once its loop runs, by which time the engine below exists.
  transport::SessionConfig sc;
  sc.ServerID = srvSnapshot().ServerID;
  sc.Dial = [this](const base::Context& ctx) { return dial(ctx); };
  sc.Username = self->Username;
  sc.DeviceID = self->Device.ID;
  sc.Key = self->Device.Key.clone();
  sc.OnPush = [a](wire::v1::Push push) { a->eng->HandlePush(std::move(push)); };
  sc.OnConnected = [a] { a->eng->OnConnected(); };
  sc.OnState = [this](bool connected) {
    if (connected) {
      base::MutexLock lk(evMu_);
      refused_.clear();  // a later refusal is news again
    }
    v1::Event ev;
    ev.mutable_connection()->set_connected(connected);
    emit(std::move(ev));
  };
  sc.OnFatal = [this](const Error& e) {
    v1::Event ev;
    ev.mutable_error()->set_code(v1::API_FORBIDDEN);
    ev.mutable_error()->set_message("this device has been removed: " + e.text());
    emit(std::move(ev));
  };
  sc.OnIdentityChanged = [this](const Error& e) { reportIdentityChanged(e); };
  sc.OnRefused = [this](const Error& e) { reportRefusal(e); };
  sc.MinBackoff = transport::kDefaultMinBackoff;
  sc.MaxBackoff = transport::kDefaultMaxBackoff;
  a->sess = transport::NewSession(std::move(sc));

  engine::Deps deps;
  deps.Store = &*a->st;
  deps.Net = engine::sessionNet(a->sess);
  deps.Self = std::move(*self);
  deps.Emit = [this](v1::Event ev) { emit(std::move(ev)); };
  deps.Log = log_;
  deps.Audio = audio_;
  deps.MediaProxy = [this]() -> std::optional<netx::Proxy> { return proxy(); };
  a->eng = engine::Engine::New(std::move(deps));

  a->engineThread = std::thread([a] { a->eng->Run(a->ctx); });
  a->sessionThread = std::thread([a] { a->sess->Run(a->ctx); });
  acct_ = std::move(acct);

  emit(lockStateEvent(v1::STATE_UNLOCKED));
  if (!srvSnapshot().configured()) {
    v1::Event ev;
    ev.mutable_error()->set_code(v1::API_BAD_STATE);
    ev.mutable_error()->set_message("no server configured on this device; permanently sign out and choose a server");
    emit(std::move(ev));
  }
  return {};
}

void Core::kickSession() {
  if (acct_) acct_->sess->Kick();
}

void Core::stopLocked() {
  if (!acct_) return;
  // Calls end first, as far as they can within the time given; the outcome does not hold up the stop.
  {
    base::Context hangupCtx = base::Context::background().withTimeout(std::chrono::seconds(5));
    engine::Engine* eng = acct_->eng.get();
    (void)eng->Do(hangupCtx, [eng](const base::Context& rc) { return eng->HangupAll(rc); });
  }
  acct_->ctx.cancel();
  if (acct_->engineThread.joinable()) acct_->engineThread.join();
  if (acct_->sessionThread.joinable()) acct_->sessionThread.join();
  // The engine keeps the own device's keys; they are overwritten as it goes.
  acct_->eng.reset();
  acct_->sess.reset();
  if (Error err = acct_->st->close()) log_.warn("close database", {{"err", err}});
  acct_.reset();
  base::MutexLock ev(evMu_);
  idChanged_.clear();
  refused_.clear();
}

}  // namespace quorl::api
