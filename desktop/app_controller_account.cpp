// Pages and the lock flow; registration and login.

#include <cstring>

#include "desktop/app_controller.h"
#include "desktop/list_models.h"
#include "desktop/secrets.h"

namespace api = quorl::api::v1;
using quorl::desktop::Page;
using quorl::desktop::secretUtf8;
using quorl::desktop::SubPage;
using quorl::desktop::wipe;

// ---- Pages ----

void AppController::setPage(Page page) {
  // Setting the page already shown is a no-op, so the clean-up and loading below run once per real
  // change and not on repeated calls.
  if (page == account_.page) return;
  const bool wasMain = account_.page == Page::Main;
  // The new page is stored before leaveMain or enterMain runs, so code they call that asks for the
  // page gets the new one; during leaveMain, mainVisit() already returns 0.
  account_.page = page;
  // A page change cancels a pending username check and forgets its verdict. Coming back to the
  // register page therefore needs a new checkUsername before submitRegister will go on.
  resetUsernameCheck();
  setSearchIndexPercent(-1);
  // A message saved for the main page is dropped once the device is wiped; otherwise the next
  // enterMain would show it.
  if (page == Page::Wiped) chats_.pendingMainError.clear();
  if (wasMain) {
    leaveMain();
  } else if (page == Page::Main) {
    enterMain();
  }
  if (page == Page::Main) idleTimer_.start();
  // Emitted last, so listeners find the models and texts of the old page already cleared, or the
  // loading of the main page already started.
  Q_EMIT pageChanged();
}

void AppController::enterMain() {
  setSubPage(SubPage::None);
  setChatError(QString());
  setMainError(QString());
  // The message waiting from before the main page was shown goes in after the clearing above,
  // which would erase it, and is then emptied so that it appears on one visit.
  if (!chats_.pendingMainError.isEmpty()) {
    setMainError(chats_.pendingMainError);
    chats_.pendingMainError.clear();
  }
  refreshConversations();
  refreshSettings();
}

// Gives a visit to the main page its own non-zero number, and 0 on other pages. With the counter
// at 0 the first visit is 1; leaving raises the counter to 1, so the next visit is 2. A number
// kept from an earlier visit thus no longer matches.
quint64 AppController::mainVisit() const { return account_.page == Page::Main ? account_.mainVisit + 1 : 0; }

// Empties what the main page held, so that no conversation, member, device or error text stays
// behind on the unlock or welcome page. It is called by setPage after the page has changed.
void AppController::leaveMain() {
  ++account_.mainVisit;
  closeSaveDialog();
  setSubPage(SubPage::None);
  setText(chats_.newchatError, QString(), &AppController::newchatErrorChanged);
  setText(chats_.newgroupError, QString(), &AppController::newgroupErrorChanged);
  setChatError(QString());
  setText(chats_.devicesError, QString(), &AppController::devicesErrorChanged);
  setMainError(QString());
  msgModel_->clear();
  memberModel_->clear();
  deviceModel_->clear();
  convModel_->clear();
  // The three fields share one change signal, sent once after they are all empty, so a listener
  // doesn't see a new id with an old title.
  if (!chats_.currentConvId.isEmpty() || !chats_.currentTitle.isEmpty() || !chats_.currentKind.isEmpty()) {
    chats_.currentConvId.clear();
    chats_.currentTitle.clear();
    chats_.currentKind.clear();
    Q_EMIT currentConvChanged();
  }
  // True and false are the resting values for when no group is open. The signal is sent if either
  // differs from them.
  if (!chats_.currentGroupActive || chats_.currentIsCreator) {
    chats_.currentGroupActive = true;
    chats_.currentIsCreator = false;
    Q_EMIT currentGroupChanged();
  }
  resetP6();
  clearCall();
  calls_.ended.clear();
  if (!calls_.groupCalls.isEmpty()) {
    calls_.groupCalls.clear();
    Q_EMIT groupCallsChanged();
  }
}

// The generations and the user search are reset before the equality test, so asking for the
// sub-page already open still abandons a search in progress. Just the change signal depends on a
// real change.
void AppController::setSubPage(SubPage subPage) {
  ++chats_.subPageGeneration;
  ++chats_.userSearchGeneration;
  chats_.userSearchQuery.clear();
  userSearchTimer_.stop();
  setNewchatSuggestions({});
  if (subPage == chats_.subPage) return;
  chats_.subPage = subPage;
  Q_EMIT subPageChanged();
}

// -1 means there is no count to show. A value of 0 or more counts as known, and
// askRemainingAttempts then leaves it alone.
void AppController::setUnlockRemaining(int remaining) {
  if (remaining == account_.unlockRemaining) return;
  account_.unlockRemaining = remaining;
  Q_EMIT unlockRemainingChanged();
}

void AppController::setSearchIndexPercent(int percent) {
  if (percent == account_.searchIndexPercent) return;
  account_.searchIndexPercent = percent;
  Q_EMIT searchIndexPercentChanged();
}

void AppController::setUsername(const QString& name) {
  setText(account_.username, name, &AppController::usernameChanged);
}

// Moves the window to the page for a locked or wiped account; other states are ignored here. It
// acts at once, without waiting for the core, which lets lock() and resetAccount() hide the main
// page before their command is answered.
void AppController::applyState(api::AppState state) {
  if (state != api::STATE_LOCKED && state != api::STATE_WIPED) return;
  setFlag(account_.connected, false, &AppController::connectedChanged);
  setText(account_.syncStatus, QString(), &AppController::syncStatusChanged);
  if (state == api::STATE_WIPED) {
    // A wipe also ends a registration or login waiting for its password; a lock leaves those
    // pending values as they are.
    clearPendingSecrets();
    setPage(Page::Wiped);
    return;
  }
  // Already on the unlock page: its error and attempt count are kept, since a repeated lock state
  // would otherwise erase the answer to a wrong password.
  if (account_.page == Page::Unlock) return;
  setText(account_.unlockError, QString(), &AppController::unlockErrorChanged);
  setUnlockRemaining(-1);
  setPage(Page::Unlock);
}

// Handles the first status answer. Server, username and store flag are set before the page is
// chosen, so the page opens with them in place. On failure the page stays and the error goes to
// the welcome text.
void AppController::onStartupStatus(const Result& result) {
  if (result.error() != api::API_OK || !result.has_status()) {
    setText(account_.welcomeError, errorText(result), &AppController::welcomeErrorChanged);
    return;
  }
  const api::StatusResult& status = result.status();
  server_.configured = status.server_configured();
  refreshServer();
  setFlag(account_.insecureStore, status.insecure_secret_store(), &AppController::insecureStoreChanged);
  setUsername(QString::fromStdString(status.username()));
  switch (status.state()) {
    case api::STATE_WIPED:
      setPage(Page::Wiped);
      break;
    case api::STATE_UNLOCKED:
      setPage(Page::Main);
      break;
    case api::STATE_LOCKED:
      // A count goes on the page from 2 down: with 2 left it is stored, with 5 left nothing is
      // set. The same limit is used in askRemainingAttempts.
      if (status.remaining_attempts() <= 2) setUnlockRemaining(static_cast<int>(status.remaining_attempts()));
      setPage(Page::Unlock);
      break;
    default:
      // The window opens on the welcome page; a person who already left it (the answer can be slow on
      // a busy machine) keeps the page they chose.
      break;
  }
}

// Wrong passwords count wherever they were typed (the unlock page, or the current password in Settings), and
// the count outlives the unlock page: however the lock came, the page says how many attempts are left once the
// next wrong passwords would erase the device, as it does at start-up. The core keeps the count; it is asked
// once the account is locked. A wrong password typed in the meantime answers after this, with its own count.
void AppController::askRemainingAttempts() {
  Command cmd;
  cmd.mutable_status();
  send(
      cmd,
      [this](const Result& r) {
        // The answer may come late. It is dropped if the unlock page has gone, or if a wrong
        // password has already brought a count, which is the newer one.
        if (account_.page != Page::Unlock || account_.unlockRemaining >= 0) return;
        // The account must still be locked according to the core; a count from another state would
        // say nothing about this page.
        if (r.error() != api::API_OK || !r.has_status() || r.status().state() != api::STATE_LOCKED) return;
        if (r.status().remaining_attempts() <= 2) setUnlockRemaining(static_cast<int>(r.status().remaining_attempts()));
      },
      false);
}

// Takes the name as the core has it. An empty name or a failed request leaves the present one, so
// the name set just before by onRegisterOrLoginResult isn't lost.
void AppController::refreshUsername() {
  Command cmd;
  cmd.mutable_status();
  send(
      cmd,
      [this](const Result& r) {
        if (r.error() == api::API_OK && r.has_status() && !r.status().username().empty()) {
          setUsername(QString::fromStdString(r.status().username()));
        }
      },
      false);
}

// Abandons whatever was begun: pending secrets, typed entropy, the generated passphrase and the
// errors of the welcome, register, login and password pages. A caller that wants a message on the
// welcome page must set it after this call.
void AppController::goWelcome() {
  clearPendingSecrets();
  clearEntropy();
  setGeneratedPassphrase(QString());
  chats_.pendingMainError.clear();
  setText(account_.welcomeError, QString(), &AppController::welcomeErrorChanged);
  setText(account_.registerError, QString(), &AppController::registerErrorChanged);
  setText(account_.loginError, QString(), &AppController::loginErrorChanged);
  setText(account_.setpwError, QString(), &AppController::setpwErrorChanged);
  setPage(Page::Welcome);
}

void AppController::unlock(QString password) {
  if (password.isEmpty()) {
    setText(account_.unlockError, tr("password required"), &AppController::unlockErrorChanged);
    return;
  }
  if (busy()) {
    setText(account_.unlockError, tr("please wait"), &AppController::unlockErrorChanged);
    return;
  }
  Command cmd;
  cmd.mutable_unlock()->set_password(secretUtf8(password));
  send(
      cmd,
      [this](const Result& r) {
        // Any answer, good or bad, ends the unlock attempt, so the index progress goes back to -1,
        // its value for no progress.
        setSearchIndexPercent(-1);
        switch (r.error()) {
          case api::API_OK:
            setText(account_.unlockError, QString(), &AppController::unlockErrorChanged);
            setUnlockRemaining(-1);
            setPage(Page::Main);
            break;
          case api::API_WIPED:
            setText(account_.unlockError, QString(), &AppController::unlockErrorChanged);
            setUnlockRemaining(-1);
            setPage(Page::Wiped);
            break;
          case api::API_WRONG_PASSWORD:
            setText(account_.unlockError, errorText(r), &AppController::unlockErrorChanged);
            // Here the count is stored whatever its size, unlike at start-up. Without an unlock
            // body there is no number to trust, and -1 removes an older one.
            setUnlockRemaining(r.has_unlock() ? static_cast<int>(r.unlock().remaining_attempts()) : -1);
            break;
          default:
            // Other failures say nothing about attempts, so the count already shown stays.
            setText(account_.unlockError, errorText(r), &AppController::unlockErrorChanged);
            break;
        }
      },
      true);
}

void AppController::lock() {
  // The page changes first, so the conversations are off the screen even if the core is slow to
  // answer or the command fails.
  applyState(api::STATE_LOCKED);
  Command cmd;
  cmd.mutable_lock();
  send(cmd, nullptr, true);
  askRemainingAttempts();  // queued behind the lock, so the core answers for the locked account
}

// Goes from a known account to the login page, with its username filled in so that just the
// passphrase has to be typed.
void AppController::relogin() {
  clearPendingSecrets();
  setText(account_.loginUsername, account_.username, &AppController::loginUsernameChanged);
  setText(account_.loginError, QString(), &AppController::loginErrorChanged);
  setPage(Page::Login);
}

// From the main page the account is locked first and reset afterwards. applyState has moved to the
// unlock page by the time the lock is answered, so the second call passes the Main test and sends
// the reset. Errors go to the unlock page for the same reason.
void AppController::resetAccount() {
  if (busy()) {
    setText(account_.unlockError, tr("please wait"), &AppController::unlockErrorChanged);
    return;
  }
  if (account_.page != Page::Main) {
    sendResetAccount();
    return;
  }
  applyState(api::STATE_LOCKED);
  Command cmd;
  cmd.mutable_lock();
  send(
      cmd,
      [this](const Result& r) {
        if (r.error() == api::API_OK) {
          resetAccount();
        } else {
          setText(account_.unlockError, errorText(r), &AppController::unlockErrorChanged);
        }
      },
      true);
}

void AppController::sendResetAccount() {
  Command cmd;
  cmd.mutable_reset_account();
  send(
      cmd,
      [this](const Result& r) {
        if (r.error() == api::API_OK) {
          onResetAccountSucceeded();
          return;
        }
        // A reset can fail after the local data is already gone. Ask what is left, so that the program never
        // keeps showing a locked account that no longer exists.
        const QString failure = errorText(r);
        Command status;
        status.mutable_status();
        send(
            status,
            [this, failure](const Result& s) {
              // Needing onboarding means the account has gone despite the failed reset, so the
              // clean-up of a success runs. Any other answer, a failed status included, leaves the
              // page as it is with the error of the reset.
              if (s.error() == api::API_OK && s.has_status() && s.status().state() == api::STATE_NEEDS_ONBOARDING) {
                onResetAccountSucceeded();
                // Must follow onResetAccountSucceeded, because goWelcome clears this same text.
                setText(account_.welcomeError, failure, &AppController::welcomeErrorChanged);
              } else {
                setText(account_.unlockError, failure, &AppController::unlockErrorChanged);
              }
            },
            true);
      },
      true);
}

void AppController::onResetAccountSucceeded() {
  setUsername(QString());
  setText(account_.loginUsername, QString(), &AppController::loginUsernameChanged);
  setText(account_.unlockError, QString(), &AppController::unlockErrorChanged);
  setUnlockRemaining(-1);
  setAccountError(QString());
  setText(account_.deviceAlert, QString(), &AppController::deviceAlertChanged);
  // With no server configured, goRegister and goLogin lead to the server page before their own.
  server_.configured = false;
  refreshServer();
  goWelcome();
}

// ---- Registration and login ----

void AppController::clearPendingSecrets() {
  wipe(account_.pendingPassphrase);
  account_.pendingUsername.clear();
  account_.pendingMode = PendingMode::None;
}

// Lets collection begin again: the request flag no longer blocks keys, and the invalid clock makes
// the next key start a new time base.
void AppController::clearEntropy() {
  account_.entropy.clear();
  account_.entropyRequested = false;
  account_.entropyClock.invalidate();
  if (account_.entropyCount != 0) {
    account_.entropyCount = 0;
    Q_EMIT entropyCountChanged();
  }
}

void AppController::setGeneratedPassphrase(const QString& text) {
  if (text == account_.generatedPassphrase) return;
  // The old text is wiped before it is replaced; plain assignment would just let go of its buffer
  // with the characters still in it.
  wipe(account_.generatedPassphrase);
  account_.generatedPassphrase = text;
  Q_EMIT generatedPassphraseChanged();
}

// Starts with no entropy and no passphrase, so a new registration gets a new one. Without a server
// the visit goes through the server page, which is told where the person was heading.
void AppController::goRegister() {
  if (!server_.configured) {
    showServerPage(Page::Register);
    return;
  }
  clearEntropy();
  setGeneratedPassphrase(QString());
  setText(account_.welcomeError, QString(), &AppController::welcomeErrorChanged);
  setText(account_.registerError, QString(), &AppController::registerErrorChanged);
  setPage(Page::Register);
}

void AppController::goLogin() {
  if (!server_.configured) {
    showServerPage(Page::Login);
    return;
  }
  setText(account_.loginError, QString(), &AppController::loginErrorChanged);
  setPage(Page::Login);
}

void AppController::addEntropyKey(int key, QString text) {
  // Keys count on the register page until the target is reached. Once a request is out or a
  // passphrase exists, further typing changes nothing.
  if (account_.page != Page::Register || account_.entropyRequested || !account_.generatedPassphrase.isEmpty()) return;
  if (!account_.entropyClock.isValid()) account_.entropyClock.start();
  // Time since the first key of this collection, not since the previous key; the first one records
  // a value near zero.
  const qint64 elapsed = account_.entropyClock.nsecsElapsed();

  QByteArray utf8 = text.toUtf8();
  // A record is the key code (4 bytes), the text in UTF-8 and the time in nanoseconds (8 bytes),
  // with no padding. Typing "a" gives 4 + 1 + 8 = 13 bytes; a key without text gives 12. memcpy is
  // used because the time may land on an unaligned offset.
  quorl::base::SecretBytes record(sizeof(int32_t) + static_cast<size_t>(utf8.size()) + sizeof(int64_t));
  const int32_t k = key;
  std::memcpy(record.data(), &k, sizeof k);
  std::memcpy(record.data() + sizeof k, utf8.constData(), static_cast<size_t>(utf8.size()));
  std::memcpy(record.data() + sizeof k + static_cast<size_t>(utf8.size()), &elapsed, sizeof elapsed);
  wipe(utf8);
  account_.entropy.append(record.span());
  ++account_.entropyCount;
  Q_EMIT entropyCountChanged();
  if (account_.entropyCount < kEntropyTarget) return;

  // Set before sending, so keys typed while the core works don't start a second request.
  account_.entropyRequested = true;
  quorl::base::SecretBytes collected = std::move(account_.entropy);
  // A moved-from object has no state to rely on, so a new empty one takes its place.
  account_.entropy = quorl::base::SecretBytes();
  Command cmd;
  cmd.mutable_generate_passphrase()->set_user_entropy(std::string(collected.view()));
  send(
      cmd,
      [this](const Result& r) {
        if (account_.page != Page::Register) return;
        if (r.error() == api::API_OK && r.has_passphrase()) {
          setText(account_.registerError, QString(), &AppController::registerErrorChanged);
          setGeneratedPassphrase(QString::fromStdString(r.passphrase().passphrase()));
        } else {
          // After a failure the count returns to zero and the person types again; keeping the flag
          // set would block the keys for good.
          clearEntropy();
          setText(account_.registerError, errorText(r), &AppController::registerErrorChanged);
        }
      },
      true);
  // The command was given a string copied from these bytes, so they can be cleared as soon as send
  // returns.
  collected.clear();
}

// Raising the generation makes the answer to a check under way count as old. The in-flight flag is
// left alone, as that answer clears it, and so is registerError, which may have been set just
// before a page change.
void AppController::resetUsernameCheck() {
  ++account_.usernameCheckGeneration;
  usernameCheckTimer_.stop();
  account_.usernameCandidate.clear();
  account_.usernameError.clear();
  account_.usernameAvailable = false;
  account_.usernameChecking = false;
  Q_EMIT usernameCheckChanged();
}

void AppController::checkUsername(QString username) {
  ++account_.usernameCheckGeneration;
  usernameCheckTimer_.stop();
  account_.usernameCandidate = username.trimmed();
  account_.usernameAvailable = false;
  // Checking is true from the first keystroke, not from the moment the request goes out, so
  // submitRegister refuses during the debounce too.
  account_.usernameChecking = account_.page == Page::Register && !account_.usernameCandidate.isEmpty();
  account_.usernameError.clear();
  setText(account_.registerError, QString(), &AppController::registerErrorChanged);
  Q_EMIT usernameCheckChanged();
  if (account_.usernameChecking) usernameCheckTimer_.start();
}

void AppController::runUsernameCheck() {
  // At most one check is under way. A timer firing meanwhile ends here, and the answer handler
  // picks up the newer name.
  if (account_.usernameCheckInFlight || account_.page != Page::Register || account_.usernameCandidate.isEmpty()) return;
  account_.usernameCheckInFlight = true;
  const quint64 generation = account_.usernameCheckGeneration;
  Command cmd;
  cmd.mutable_check_username()->set_username(account_.usernameCandidate.toStdString());
  send(
      cmd,
      [this, generation](const Result& r) {
        account_.usernameCheckInFlight = false;
        // If "ann" went out in generation 5 and the person typed on to "anna" in generation 6, the
        // answer for "ann" is ignored here. The branch below then checks "anna", unless the timer
        // is still running and will do so itself.
        if (generation == account_.usernameCheckGeneration && account_.page == Page::Register) {
          const bool ok = r.error() == api::API_OK;
          account_.usernameChecking = false;
          account_.usernameAvailable = ok;
          // Any error makes the name unavailable, a failed request as much as a taken name; the
          // text tells which.
          account_.usernameError = ok ? QString() : errorText(r);
          Q_EMIT usernameCheckChanged();
        } else if (account_.usernameChecking && !usernameCheckTimer_.isActive()) {
          runUsernameCheck();  // the debounce fired while this check ran: check the newest candidate now
        }
      },
      false);
}

void AppController::submitRegister(QString username, bool confirmSaved) {
  const QString name = username.trimmed();
  // The name must be the very one that was checked: a text changed without a new checkUsername
  // doesn't pass on the verdict for the old one. These cases return without a message.
  if (account_.page != Page::Register || busy() || !account_.usernameAvailable || account_.usernameChecking ||
      name != account_.usernameCandidate) {
    return;
  }
  if (!confirmSaved) {
    setText(account_.registerError, tr("please confirm you saved the passphrase"),
            &AppController::registerErrorChanged);
    return;
  }
  if (account_.generatedPassphrase.isEmpty()) {
    setText(account_.registerError, tr("no passphrase generated"), &AppController::registerErrorChanged);
    return;
  }
  clearPendingSecrets();
  account_.pendingMode = PendingMode::Register;
  account_.pendingUsername = name;
  // This constructor copies the characters, where assignment would share one buffer. The two are
  // wiped at different times: after a refused registration the pending copy goes and the generated
  // passphrase stays on the page.
  account_.pendingPassphrase = QString(account_.generatedPassphrase.constData(), account_.generatedPassphrase.size());
  setText(account_.registerError, QString(), &AppController::registerErrorChanged);
  setText(account_.setpwError, QString(), &AppController::setpwErrorChanged);
  setPage(Page::SetPassword);
}

void AppController::submitLogin(QString username, QString passphrase) {
  const QString name = username.trimmed();
  if (name.isEmpty()) {
    setText(account_.loginError, tr("username required"), &AppController::loginErrorChanged);
    return;
  }
  // Blanks at the ends go and runs of blanks or line breaks become one space, so a pasted "  one
  // two " is taken as "one two".
  QString simplified = passphrase.simplified();
  if (simplified.isEmpty()) {
    setText(account_.loginError, tr("passphrase required"), &AppController::loginErrorChanged);
    return;
  }
  clearPendingSecrets();
  setText(account_.loginUsername, name, &AppController::loginUsernameChanged);
  account_.pendingMode = PendingMode::Login;
  account_.pendingUsername = name;
  account_.pendingPassphrase = simplified;
  wipe(simplified);
  setText(account_.loginError, QString(), &AppController::loginErrorChanged);
  setText(account_.setpwError, QString(), &AppController::setpwErrorChanged);
  setPage(Page::SetPassword);
}

void AppController::submitPassword(QString password, QString confirm) {
  // The page needs what submitRegister or submitLogin left behind; without it there is nothing to
  // send with the password.
  if (account_.pendingMode == PendingMode::None || account_.pendingPassphrase.isEmpty()) {
    setText(account_.setpwError, tr("start over from the welcome page"), &AppController::setpwErrorChanged);
    return;
  }
  // The core counts characters (code points); QString counts UTF-16 units, two for each emoji.
  qsizetype characters = 0;
  // A surrogate pair advances i twice but the count once. Seven letters and an emoji have size 9
  // and count as 8, which is accepted; four emoji have size 8 and count as 4, which is refused. A
  // lone surrogate counts as one.
  for (qsizetype i = 0; i < password.size(); ++i, ++characters) {
    if (password.at(i).isHighSurrogate() && i + 1 < password.size() && password.at(i + 1).isLowSurrogate()) ++i;
  }
  if (characters < 8) {
    setText(account_.setpwError, tr("password must be at least 8 characters"), &AppController::setpwErrorChanged);
    return;
  }
  if (password != confirm) {
    setText(account_.setpwError, tr("passwords do not match"), &AppController::setpwErrorChanged);
    return;
  }
  if (busy()) {
    setText(account_.setpwError, tr("please wait"), &AppController::setpwErrorChanged);
    return;
  }
  setText(account_.setpwError, QString(), &AppController::setpwErrorChanged);
  // Copied for the answer handler, since leaving for another page can reset pendingMode before the
  // answer comes.
  const PendingMode mode = account_.pendingMode;
  Command cmd;
  // Registration and login are different message types with the same three setters, so a generic
  // lambda fills either one.
  auto fill = [&](auto* body) {
    body->set_username(account_.pendingUsername.toStdString());
    body->set_passphrase(secretUtf8(account_.pendingPassphrase));
    body->set_unlock_password(secretUtf8(password));
  };
  if (mode == PendingMode::Register) {
    fill(cmd.mutable_register_());
  } else {
    fill(cmd.mutable_login());
  }
  send(
      cmd, [this, mode](const Result& r) { onRegisterOrLoginResult(mode, r); }, true);
}

void AppController::onRegisterOrLoginResult(PendingMode mode, const Result& r) {
  const api::ApiError code = r.error();
  if (code == api::API_OK) {
    // Read before clearPendingSecrets, which empties it. refreshUsername then asks for the name as
    // the core has it.
    setUsername(account_.pendingUsername);
    clearPendingSecrets();
    setGeneratedPassphrase(QString());
    setText(account_.unlockError, QString(), &AppController::unlockErrorChanged);
    setUnlockRemaining(-1);
    setAccountError(QString());
    refreshUsername();
    setPage(Page::Main);
    return;
  }
  // A failure matters just to the person still waiting on the password page; a success above is
  // handled wherever they are, because the account now exists.
  if (account_.page != Page::SetPassword) return;
  // These codes concern what was typed on the previous page, so the person goes back there with
  // the error and the pending secrets are dropped.
  const bool loginRefused =
      mode == PendingMode::Login && (code == api::API_INVALID_ARGUMENT || code == api::API_NOT_FOUND ||
                                     code == api::API_IDENTITY_MISMATCH || code == api::API_WRONG_PASSPHRASE);
  const bool registerRefused =
      mode == PendingMode::Register && (code == api::API_USERNAME_TAKEN || code == api::API_INVALID_ARGUMENT);
  if (loginRefused) {
    clearPendingSecrets();
    setText(account_.loginError, errorText(r), &AppController::loginErrorChanged);
    setPage(Page::Login);
  } else if (registerRefused) {
    clearPendingSecrets();
    setText(account_.registerError, errorText(r), &AppController::registerErrorChanged);
    // setPage is used here rather than goRegister, which would discard the generated passphrase
    // and the error just set. The username has to be checked again.
    setPage(Page::Register);
  } else {
    // Other failures keep the pending values, so the password can be sent again from this page
    // without going back.
    setText(account_.setpwError, errorText(r), &AppController::setpwErrorChanged);
  }
}
