// Pages and the lock flow; registration and login.

#include <cstring>

#include "desktop/app_controller.h"
#include "desktop/list_models.h"
#include "desktop/secrets.h"

namespace api = quorl::api::v1;
using quorl::desktop::secretUtf8;
using quorl::desktop::wipe;

namespace {
const QString kMain = QStringLiteral("main");
const QString kUnlock = QStringLiteral("unlock");
const QString kRegister = QStringLiteral("register");
const QString kSetpw = QStringLiteral("setpw");
}  // namespace

// ---- Pages ----

void AppController::setPage(const QString& page) {
  if (page == page_) return;
  const bool wasMain = page_ == kMain;
  page_ = page;
  resetUsernameCheck();
  if (page == QLatin1String("wiped")) pendingMainError_.clear();
  if (wasMain) {
    leaveMain();
  } else if (page == kMain) {
    enterMain();
  }
  if (page == kMain) idleTimer_.start();
  Q_EMIT pageChanged();
}

void AppController::enterMain() {
  setSubPage(QString());
  setChatError(QString());
  setMainError(QString());
  if (!pendingMainError_.isEmpty()) {
    setMainError(pendingMainError_);
    pendingMainError_.clear();
  }
  refreshConversations();
  refreshSettings();
}

void AppController::leaveMain() {
  setSubPage(QString());
  setText(newchatError_, QString(), &AppController::newchatErrorChanged);
  setText(newgroupError_, QString(), &AppController::newgroupErrorChanged);
  setChatError(QString());
  setText(devicesError_, QString(), &AppController::devicesErrorChanged);
  setMainError(QString());
  msgModel_->clear();
  memberModel_->clear();
  deviceModel_->clear();
  convModel_->clear();
  if (!currentConvId_.isEmpty() || !currentTitle_.isEmpty() || !currentKind_.isEmpty()) {
    currentConvId_.clear();
    currentTitle_.clear();
    currentKind_.clear();
    Q_EMIT currentConvChanged();
  }
  if (!currentGroupActive_ || currentIsCreator_) {
    currentGroupActive_ = true;
    currentIsCreator_ = false;
    Q_EMIT currentGroupChanged();
  }
  resetP6();
  clearCall();
  endedCalls_.clear();
  if (!groupCalls_.isEmpty()) {
    groupCalls_.clear();
    Q_EMIT groupCallsChanged();
  }
}

void AppController::setSubPage(const QString& subPage) {
  ++subPageGeneration_;
  ++userSearchGeneration_;
  userSearchQuery_.clear();
  userSearchTimer_.stop();
  setNewchatSuggestions({});
  setText(subPage_, subPage, &AppController::subPageChanged);
}

void AppController::setUnlockRemaining(int remaining) {
  if (remaining == unlockRemaining_) return;
  unlockRemaining_ = remaining;
  Q_EMIT unlockRemainingChanged();
}

void AppController::setUsername(const QString& name) { setText(username_, name, &AppController::usernameChanged); }

void AppController::applyState(api::AppState state) {
  if (state != api::STATE_LOCKED && state != api::STATE_WIPED) return;
  setFlag(connected_, false, &AppController::connectedChanged);
  setText(syncStatus_, QString(), &AppController::syncStatusChanged);
  if (state == api::STATE_WIPED) {
    clearPendingSecrets();
    setPage(QStringLiteral("wiped"));
    return;
  }
  if (page_ == kUnlock) return;
  setText(unlockError_, QString(), &AppController::unlockErrorChanged);
  setUnlockRemaining(-1);
  setPage(kUnlock);
}

void AppController::onStartupStatus(const Result& result) {
  if (result.error() != api::API_OK || !result.has_status()) {
    setText(welcomeError_, errorText(result), &AppController::welcomeErrorChanged);
    return;
  }
  const api::StatusResult& status = result.status();
  serverConfigured_ = status.server_configured();
  refreshServer();
  setFlag(insecureStore_, status.insecure_secret_store(), &AppController::insecureStoreChanged);
  setUsername(QString::fromStdString(status.username()));
  switch (status.state()) {
    case api::STATE_WIPED:
      setPage(QStringLiteral("wiped"));
      break;
    case api::STATE_UNLOCKED:
      setPage(kMain);
      break;
    case api::STATE_LOCKED:
      if (status.remaining_attempts() <= 2) setUnlockRemaining(static_cast<int>(status.remaining_attempts()));
      setPage(kUnlock);
      break;
    default:
      // The window opens on the welcome page; a person who already left it (the answer can be slow on
      // a busy machine) keeps the page they chose.
      break;
  }
}

void AppController::refreshUsername() {
  Command cmd;
  cmd.mutable_status();
  send(cmd, [this](const Result& r) {
    if (r.error() == api::API_OK && r.has_status() && !r.status().username().empty()) {
      setUsername(QString::fromStdString(r.status().username()));
    }
  }, false);
}

void AppController::goWelcome() {
  clearPendingSecrets();
  clearEntropy();
  setGeneratedPassphrase(QString());
  pendingMainError_.clear();
  setText(welcomeError_, QString(), &AppController::welcomeErrorChanged);
  setText(registerError_, QString(), &AppController::registerErrorChanged);
  setText(loginError_, QString(), &AppController::loginErrorChanged);
  setText(setpwError_, QString(), &AppController::setpwErrorChanged);
  setPage(QStringLiteral("welcome"));
}

void AppController::unlock(QString password) {
  if (password.isEmpty()) {
    setText(unlockError_, tr("password required"), &AppController::unlockErrorChanged);
    return;
  }
  if (busy()) {
    setText(unlockError_, tr("please wait"), &AppController::unlockErrorChanged);
    return;
  }
  Command cmd;
  cmd.mutable_unlock()->set_password(secretUtf8(password));
  send(cmd, [this](const Result& r) {
    switch (r.error()) {
      case api::API_OK:
        setText(unlockError_, QString(), &AppController::unlockErrorChanged);
        setUnlockRemaining(-1);
        setPage(kMain);
        break;
      case api::API_WIPED:
        setText(unlockError_, QString(), &AppController::unlockErrorChanged);
        setUnlockRemaining(-1);
        setPage(QStringLiteral("wiped"));
        break;
      case api::API_WRONG_PASSWORD:
        setText(unlockError_, tr("wrong password"), &AppController::unlockErrorChanged);
        setUnlockRemaining(r.has_unlock() ? static_cast<int>(r.unlock().remaining_attempts()) : -1);
        break;
      default:
        setText(unlockError_, errorText(r), &AppController::unlockErrorChanged);
        break;
    }
  }, true);
}

void AppController::lock() {
  applyState(api::STATE_LOCKED);
  Command cmd;
  cmd.mutable_lock();
  send(cmd, nullptr, true);
}

void AppController::relogin() {
  clearPendingSecrets();
  setText(loginUsername_, username_, &AppController::loginUsernameChanged);
  setText(loginError_, QString(), &AppController::loginErrorChanged);
  setPage(QStringLiteral("login"));
}

void AppController::resetAccount() {
  if (busy()) {
    setText(unlockError_, tr("please wait"), &AppController::unlockErrorChanged);
    return;
  }
  if (page_ != kMain) {
    sendResetAccount();
    return;
  }
  applyState(api::STATE_LOCKED);
  Command cmd;
  cmd.mutable_lock();
  send(cmd, [this](const Result& r) {
    if (r.error() == api::API_OK) {
      resetAccount();
    } else {
      setText(unlockError_, errorText(r), &AppController::unlockErrorChanged);
    }
  }, true);
}

void AppController::sendResetAccount() {
  Command cmd;
  cmd.mutable_reset_account();
  send(cmd, [this](const Result& r) {
    if (r.error() == api::API_OK) {
      onResetAccountSucceeded();
      return;
    }
    // A reset can fail after the local data is already gone. Ask what is left, so that the program never
    // keeps showing a locked account that no longer exists.
    const QString failure = errorText(r);
    Command status;
    status.mutable_status();
    send(status, [this, failure](const Result& s) {
      if (s.error() == api::API_OK && s.has_status() && s.status().state() == api::STATE_NEEDS_ONBOARDING) {
        onResetAccountSucceeded();
        setText(welcomeError_, failure, &AppController::welcomeErrorChanged);
      } else {
        setText(unlockError_, failure, &AppController::unlockErrorChanged);
      }
    }, true);
  }, true);
}

void AppController::onResetAccountSucceeded() {
  setUsername(QString());
  setText(loginUsername_, QString(), &AppController::loginUsernameChanged);
  setText(unlockError_, QString(), &AppController::unlockErrorChanged);
  setUnlockRemaining(-1);
  setAccountError(QString());
  setText(deviceAlert_, QString(), &AppController::deviceAlertChanged);
  serverConfigured_ = false;
  refreshServer();
  goWelcome();
}

// ---- Registration and login ----

void AppController::clearPendingSecrets() {
  wipe(pendingPassphrase_);
  pendingUsername_.clear();
  pendingMode_ = PendingMode::None;
}

void AppController::clearEntropy() {
  entropy_.clear();
  entropyRequested_ = false;
  entropyClock_.invalidate();
  if (entropyCount_ != 0) {
    entropyCount_ = 0;
    Q_EMIT entropyCountChanged();
  }
}

void AppController::setGeneratedPassphrase(const QString& text) {
  if (text == generatedPassphrase_) return;
  wipe(generatedPassphrase_);
  generatedPassphrase_ = text;
  Q_EMIT generatedPassphraseChanged();
}

void AppController::goRegister() {
  if (!serverConfigured_) {
    goServer(kRegister);
    return;
  }
  clearEntropy();
  setGeneratedPassphrase(QString());
  setText(welcomeError_, QString(), &AppController::welcomeErrorChanged);
  setText(registerError_, QString(), &AppController::registerErrorChanged);
  setPage(kRegister);
}

void AppController::goLogin() {
  if (!serverConfigured_) {
    goServer(QStringLiteral("login"));
    return;
  }
  setText(loginError_, QString(), &AppController::loginErrorChanged);
  setPage(QStringLiteral("login"));
}

void AppController::addEntropyKey(int key, QString text) {
  if (page_ != kRegister || entropyRequested_ || !generatedPassphrase_.isEmpty()) return;
  if (!entropyClock_.isValid()) entropyClock_.start();
  const qint64 elapsed = entropyClock_.nsecsElapsed();

  QByteArray utf8 = text.toUtf8();
  quorl::base::SecretBytes record(sizeof(int32_t) + static_cast<size_t>(utf8.size()) + sizeof(int64_t));
  const int32_t k = key;
  std::memcpy(record.data(), &k, sizeof k);
  std::memcpy(record.data() + sizeof k, utf8.constData(), static_cast<size_t>(utf8.size()));
  std::memcpy(record.data() + sizeof k + static_cast<size_t>(utf8.size()), &elapsed, sizeof elapsed);
  wipe(utf8);
  entropy_.append(record.span());
  ++entropyCount_;
  Q_EMIT entropyCountChanged();
  if (entropyCount_ < kEntropyTarget) return;

  entropyRequested_ = true;
  quorl::base::SecretBytes collected = std::move(entropy_);
  entropy_ = quorl::base::SecretBytes();
  Command cmd;
  cmd.mutable_generate_passphrase()->set_user_entropy(std::string(collected.view()));
  send(cmd, [this](const Result& r) {
    if (page_ != kRegister) return;
    if (r.error() == api::API_OK && r.has_passphrase()) {
      setText(registerError_, QString(), &AppController::registerErrorChanged);
      setGeneratedPassphrase(QString::fromStdString(r.passphrase().passphrase()));
    } else {
      clearEntropy();
      setText(registerError_, errorText(r), &AppController::registerErrorChanged);
    }
  }, true);
  collected.clear();
}

void AppController::resetUsernameCheck() {
  ++usernameCheckGeneration_;
  usernameCheckTimer_.stop();
  usernameCandidate_.clear();
  usernameError_.clear();
  usernameAvailable_ = false;
  usernameChecking_ = false;
  Q_EMIT usernameCheckChanged();
}

void AppController::checkUsername(QString username) {
  ++usernameCheckGeneration_;
  usernameCheckTimer_.stop();
  usernameCandidate_ = username.trimmed();
  usernameAvailable_ = false;
  usernameChecking_ = page_ == kRegister && !usernameCandidate_.isEmpty();
  usernameError_.clear();
  setText(registerError_, QString(), &AppController::registerErrorChanged);
  Q_EMIT usernameCheckChanged();
  if (usernameChecking_) usernameCheckTimer_.start();
}

void AppController::runUsernameCheck() {
  if (usernameCheckInFlight_ || page_ != kRegister || usernameCandidate_.isEmpty()) return;
  usernameCheckInFlight_ = true;
  const quint64 generation = usernameCheckGeneration_;
  Command cmd;
  cmd.mutable_check_username()->set_username(usernameCandidate_.toStdString());
  send(cmd, [this, generation](const Result& r) {
    usernameCheckInFlight_ = false;
    if (generation == usernameCheckGeneration_ && page_ == kRegister) {
      const bool ok = r.error() == api::API_OK;
      usernameChecking_ = false;
      usernameAvailable_ = ok;
      usernameError_ = ok ? QString() : errorText(r);
      Q_EMIT usernameCheckChanged();
    } else if (usernameChecking_ && !usernameCheckTimer_.isActive()) {
      runUsernameCheck();  // the debounce fired while this check ran: check the newest candidate now
    }
  }, false);
}

void AppController::submitRegister(QString username, bool confirmSaved) {
  const QString name = username.trimmed();
  if (page_ != kRegister || busy() || !usernameAvailable_ || usernameChecking_ || name != usernameCandidate_) return;
  if (!confirmSaved) {
    setText(registerError_, tr("please confirm you saved the passphrase"), &AppController::registerErrorChanged);
    return;
  }
  if (generatedPassphrase_.isEmpty()) {
    setText(registerError_, tr("no passphrase generated"), &AppController::registerErrorChanged);
    return;
  }
  clearPendingSecrets();
  pendingMode_ = PendingMode::Register;
  pendingUsername_ = name;
  pendingPassphrase_ = QString(generatedPassphrase_.constData(), generatedPassphrase_.size());
  setText(registerError_, QString(), &AppController::registerErrorChanged);
  setText(setpwError_, QString(), &AppController::setpwErrorChanged);
  setPage(kSetpw);
}

void AppController::submitLogin(QString username, QString passphrase) {
  const QString name = username.trimmed();
  if (name.isEmpty()) {
    setText(loginError_, tr("username required"), &AppController::loginErrorChanged);
    return;
  }
  QString simplified = passphrase.simplified();
  if (simplified.isEmpty()) {
    setText(loginError_, tr("passphrase required"), &AppController::loginErrorChanged);
    return;
  }
  clearPendingSecrets();
  setText(loginUsername_, name, &AppController::loginUsernameChanged);
  pendingMode_ = PendingMode::Login;
  pendingUsername_ = name;
  pendingPassphrase_ = simplified;
  wipe(simplified);
  setText(loginError_, QString(), &AppController::loginErrorChanged);
  setText(setpwError_, QString(), &AppController::setpwErrorChanged);
  setPage(kSetpw);
}

void AppController::submitPassword(QString password, QString confirm) {
  if (pendingMode_ == PendingMode::None || pendingPassphrase_.isEmpty()) {
    setText(setpwError_, tr("start over from the welcome page"), &AppController::setpwErrorChanged);
    return;
  }
  if (password.size() < 8) {
    setText(setpwError_, tr("password must be at least 8 characters"), &AppController::setpwErrorChanged);
    return;
  }
  if (password != confirm) {
    setText(setpwError_, tr("passwords do not match"), &AppController::setpwErrorChanged);
    return;
  }
  if (busy()) {
    setText(setpwError_, tr("please wait"), &AppController::setpwErrorChanged);
    return;
  }
  setText(setpwError_, QString(), &AppController::setpwErrorChanged);
  const PendingMode mode = pendingMode_;
  Command cmd;
  auto fill = [&](auto* body) {
    body->set_username(pendingUsername_.toStdString());
    body->set_passphrase(secretUtf8(pendingPassphrase_));
    body->set_unlock_password(secretUtf8(password));
  };
  if (mode == PendingMode::Register) {
    fill(cmd.mutable_register_());
  } else {
    fill(cmd.mutable_login());
  }
  send(cmd, [this, mode](const Result& r) { onRegisterOrLoginResult(mode, r); }, true);
}

void AppController::onRegisterOrLoginResult(PendingMode mode, const Result& r) {
  const api::ApiError code = r.error();
  if (code == api::API_OK) {
    setUsername(pendingUsername_);
    clearPendingSecrets();
    setGeneratedPassphrase(QString());
    setText(unlockError_, QString(), &AppController::unlockErrorChanged);
    setUnlockRemaining(-1);
    setAccountError(QString());
    refreshUsername();
    setPage(kMain);
    return;
  }
  if (page_ != kSetpw) return;
  const bool loginRefused = mode == PendingMode::Login &&
                            (code == api::API_INVALID_ARGUMENT || code == api::API_NOT_FOUND ||
                             code == api::API_IDENTITY_MISMATCH || code == api::API_WRONG_PASSPHRASE);
  const bool registerRefused =
      mode == PendingMode::Register && (code == api::API_USERNAME_TAKEN || code == api::API_INVALID_ARGUMENT);
  if (loginRefused) {
    clearPendingSecrets();
    setText(loginError_, errorText(r), &AppController::loginErrorChanged);
    setPage(QStringLiteral("login"));
  } else if (registerRefused) {
    clearPendingSecrets();
    setText(registerError_, errorText(r), &AppController::registerErrorChanged);
    setPage(kRegister);
  } else {
    setText(setpwError_, errorText(r), &AppController::setpwErrorChanged);
  }
}
