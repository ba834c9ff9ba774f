// The lock states of an account's local data, the commands that move between them and the start and stop of
// the unlocked account. Everything here runs on the calling thread under the command lock.

#include "core/api/account.h"

#include "core/api/result.h"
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

bool Core::isUnlocked() const { return acct_ != nullptr; }

v1::AppState Core::lockState() const {
  if (isUnlocked()) return v1::STATE_UNLOCKED;
  switch (vault_.State()) {
    case vault::kStateLocked:
      return v1::STATE_LOCKED;
    case vault::kStateWiped:
      return v1::STATE_WIPED;
    default:
      return v1::STATE_NEEDS_ONBOARDING;
  }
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
  auto st = store::Store::open(vault_.DBPath(), key->span());
  key->clear();
  if (!st) return toResult(st.error());
  if (Error err = startLocked(std::move(*st))) return toResult(err);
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
  if (vault_.State() != vault::kStateWiped && (err.is(vault::ErrWiped) || vault_.Remaining() == 0)) {
    if (Error werr = vault_.Wipe()) log_.error("wipe retry failed", {{"err", werr}});
  }
  if (vault_.State() == vault::kStateWiped) {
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
  // Loading the own account, the server session and the messaging engine that runs on them come with the
  // engine; without it no account can start and the database is closed again.
  if (Error err = st.close()) log_.warn("close database", {{"err", err}});
  return Error(ErrEngineUnavailable);
}

void Core::kickSession() {
  if (acct_ && acct_->sess) acct_->sess->Kick();
}

void Core::stopLocked() {
  if (!acct_) return;
  acct_->ctx.cancel();
  for (auto& t : acct_->threads) {
    if (t.joinable()) t.join();
  }
  if (acct_->st) {
    if (Error err = acct_->st->close()) log_.warn("close database", {{"err", err}});
  }
  acct_->key.clear();
  acct_.reset();
  std::lock_guard ev(evMu_);
  idChanged_.clear();
}

}  // namespace quorl::api
