// Error texts, the routing of error events to the error line on screen, and the new-device warning.

#include <QLoggingCategory>
#include <string_view>

#include "desktop/app_controller.h"

namespace api = quorl::api::v1;
using quorl::desktop::Page;
using quorl::desktop::SubPage;

namespace {
// Said for a locked, missing or refusing keyring (the platform secret store).
const char* const kSecureStorageText = QT_TRANSLATE_NOOP(
    "AppController",
    "Secure storage is unavailable. Unlock your keyring (or start it, for example by logging in to your "
    "desktop session) and try again.");

Q_LOGGING_CATEGORY(lcErrors, "quorl.desktop.errors")

// What a person reads for a failure: one row per error kind, with rows before it for the fixed texts that
// the core answers for that kind (matched anywhere in its text, as wrapping adds prefixes); the first row
// that matches gives the text. The core's own text is for the log only: it is written for developers, in
// English, and names internals. Texts are translated with the context AppController.
struct ErrorRow {
  api::ApiError code;
  std::string_view marker;  // empty: any text of this kind
  const char* text;
};

const ErrorRow kErrorRows[] = {
    {api::API_WRONG_PASSWORD, {}, QT_TRANSLATE_NOOP("AppController", "wrong password")},
    {api::API_NOT_FOUND, {}, QT_TRANSLATE_NOOP("AppController", "not found")},
    {api::API_NETWORK, {}, QT_TRANSLATE_NOOP("AppController", "network error")},
    {api::API_IDENTITY_MISMATCH, {}, QT_TRANSLATE_NOOP("AppController", "identity mismatch")},
    {api::API_USERNAME_TAKEN, {}, QT_TRANSLATE_NOOP("AppController", "username taken")},
    {api::API_RATE_LIMITED, {}, QT_TRANSLATE_NOOP("AppController", "rate limited, try again later")},
    {api::API_WRONG_PASSPHRASE, {}, QT_TRANSLATE_NOOP("AppController", "wrong passphrase")},

    {api::API_INVALID_ARGUMENT, "unsupported command",
     QT_TRANSLATE_NOOP("AppController", "This feature is not available yet.")},
    {api::API_INVALID_ARGUMENT, "invalid username",
     QT_TRANSLATE_NOOP("AppController", "Invalid username: use 3 to 32 lower-case letters, digits or underscores.")},
    {api::API_INVALID_ARGUMENT, "invalid passphrase",
     QT_TRANSLATE_NOOP("AppController", "Invalid passphrase: enter the 12 words of your identity passphrase.")},
    {api::API_INVALID_ARGUMENT, "password too short",
     QT_TRANSLATE_NOOP("AppController", "The password is too short (at least 8 characters).")},
    {api::API_INVALID_ARGUMENT, "invalid server address",
     QT_TRANSLATE_NOOP("AppController", "Invalid server address.")},
    {api::API_INVALID_ARGUMENT, "invalid proxy", QT_TRANSLATE_NOOP("AppController", "Invalid proxy settings.")},
    {api::API_INVALID_ARGUMENT, "port must be", QT_TRANSLATE_NOOP("AppController", "Invalid proxy settings.")},
    {api::API_INVALID_ARGUMENT, {}, QT_TRANSLATE_NOOP("AppController", "The request was not accepted.")},

    {api::API_WIPED, {}, QT_TRANSLATE_NOOP("AppController", "Local data on this device was wiped.")},
    {api::API_LOCKED, {}, QT_TRANSLATE_NOOP("AppController", "The app is locked. Unlock it and try again.")},
    {api::API_SERVER,
     {},
     QT_TRANSLATE_NOOP("AppController", "The server could not handle the request. Try again later.")},

    {api::API_FORBIDDEN, "this device has been removed",
     QT_TRANSLATE_NOOP("AppController", "This device has been removed from your account.")},
    {api::API_FORBIDDEN, "verify recipient identity",
     QT_TRANSLATE_NOOP("AppController", "Verify the recipient's identity before sending.")},
    {api::API_FORBIDDEN, {}, QT_TRANSLATE_NOOP("AppController", "Not allowed.")},

    {api::API_BAD_STATE, "lock the app before resetting",
     QT_TRANSLATE_NOOP("AppController", "Lock the app before resetting the account.")},
    {api::API_BAD_STATE, "already set up", QT_TRANSLATE_NOOP("AppController", "This device is already set up.")},
    {api::API_BAD_STATE, "choose a server first", QT_TRANSLATE_NOOP("AppController", "Choose a server first.")},
    {api::API_BAD_STATE, "no server configured",
     QT_TRANSLATE_NOOP("AppController",
                       "No server is configured on this device: permanently sign out and choose a server.")},
    {api::API_BAD_STATE, "local data missing",
     QT_TRANSLATE_NOOP("AppController",
                       "This account's local data is missing from this device. Sign out of this account "
                       "permanently, then log in again with your passphrase.")},
    {api::API_BAD_STATE, "username checks require",
     QT_TRANSLATE_NOOP("AppController", "Usernames can be checked once a server is chosen.")},
    {api::API_BAD_STATE, "not set up", QT_TRANSLATE_NOOP("AppController", "This device is not set up yet.")},
    {api::API_BAD_STATE, "core closed", QT_TRANSLATE_NOOP("AppController", "The program is shutting down.")},
    {api::API_BAD_STATE, {}, QT_TRANSLATE_NOOP("AppController", "This cannot be done right now.")},

    {api::API_CALL_UNAUTHORIZED, {}, QT_TRANSLATE_NOOP("AppController", "You are not allowed to join this call.")},

    // The platform secret store (the keyring) is locked, missing or refused: the person can mend that.
    {api::API_INTERNAL, "secure storage", kSecureStorageText},
    {api::API_INTERNAL, "secret-service", kSecureStorageText},
    {api::API_INTERNAL, "hw secret", kSecureStorageText},
    {api::API_INTERNAL, {}, QT_TRANSLATE_NOOP("AppController", "Something went wrong. The details are in the log.")},
};

// Fixed texts that the core sends with whatever kind the underlying failure had.
const std::pair<std::string_view, const char*> kAnyKindRows[] = {
    {"previous device could not be removed",
     QT_TRANSLATE_NOOP("AppController",
                       "The previous device of this account could not be removed: remove it "
                       "from the device list.")},
};

}  // namespace

QString AppController::failureText(api::ApiError code, const std::string& message) {
  if (code == api::API_SERVER_IDENTITY_CHANGED) return serverIdentityChangedText();
  if (!message.empty()) qCWarning(lcErrors).noquote() << api::ApiError_Name(code).c_str() << message.c_str();
  for (const auto& [marker, text] : kAnyKindRows) {
    if (message.find(marker) != std::string::npos) return tr(text);
  }
  for (const ErrorRow& row : kErrorRows) {
    if (row.code != code) continue;
    if (!row.marker.empty() && message.find(row.marker) == std::string::npos) continue;
    return tr(row.text);
  }
  return tr("error %1").arg(static_cast<int>(code));
}

QString AppController::errorText(const Result& result) { return failureText(result.error(), result.error_message()); }

QString AppController::serverIdentityChangedText() {
  return tr(
      "The server certificate or identity has changed; the connection is blocked. If the server really "
      "changed its certificate, permanently sign out and choose the server again.");
}

QString AppController::mainError() const {
  if (account_.error.isEmpty()) return chats_.mainError;
  if (chats_.mainError.isEmpty() || chats_.mainError == account_.error) return account_.error;
  return account_.error + QLatin1Char('\n') + chats_.mainError;
}

void AppController::setAccountError(const QString& text) {
  setText(account_.error, text, &AppController::mainErrorChanged);
}

void AppController::setMainError(const QString& text) {
  setText(chats_.mainError, text, &AppController::mainErrorChanged);
}

void AppController::setChatError(const QString& text) {
  setText(chats_.chatError, text, &AppController::chatErrorChanged);
}

void AppController::setSettingsError(const QString& text) {
  settings_.error = text;
  if (!text.isEmpty()) settings_.saved.clear();
  Q_EMIT settingsChanged();
}

void AppController::routeErrorEvent(const api::ErrorEvent& event) {
  const api::ApiError code = event.code();
  const QString text = failureText(code, event.message());

  if (code == api::API_CALL_UNAUTHORIZED && !calls_.id.isEmpty()) {
    setCallError(text);
    return;
  }
  const bool account = code == api::API_FORBIDDEN || code == api::API_SERVER_IDENTITY_CHANGED;
  if (account) {
    setAccountError(text);
  } else if (server_.proxyDialogOpen) {
    setText(server_.proxyError, text, &AppController::proxyErrorChanged);
    return;
  }

  if (account_.page == Page::Server) {
    setText(server_.error, text, &AppController::serverErrorChanged);
  } else if (account_.page == Page::Unlock) {
    setText(account_.unlockError, text, &AppController::unlockErrorChanged);
    if (!account) chats_.pendingMainError = text;
  } else if (account_.page == Page::Welcome) {
    setText(account_.welcomeError, text, &AppController::welcomeErrorChanged);
  } else if (account_.page == Page::Register) {
    setText(account_.registerError, text, &AppController::registerErrorChanged);
  } else if (account_.page == Page::Login) {
    setText(account_.loginError, text, &AppController::loginErrorChanged);
  } else if (account_.page == Page::SetPassword) {
    setText(account_.setpwError, text, &AppController::setpwErrorChanged);
    if (!account) chats_.pendingMainError = text;
  } else if (account_.page == Page::Main && !account) {
    if (chats_.subPage == SubPage::NewGroup) {
      setText(chats_.newgroupError, text, &AppController::newgroupErrorChanged);
    } else if (chats_.subPage == SubPage::Settings) {
      setSettingsError(text);
    } else if (chats_.subPage == SubPage::NewChat) {
      setText(chats_.newchatError, text, &AppController::newchatErrorChanged);
    } else if (chats_.subPage == SubPage::Devices) {
      setText(chats_.devicesError, text, &AppController::devicesErrorChanged);
    } else if (!chats_.currentConvId.isEmpty()) {
      setChatError(text);
    } else {
      setMainError(text);
    }
  }
}

void AppController::onDeviceAdded(const api::DeviceAdded& event) {
  const QString deviceId = QString::fromStdString(event.device_id());
  const QString fingerprint = QString::fromStdString(event.fingerprint());
  const QString text =
      event.own()
          ? tr("A new device (%1) was added to your account. If this was not you, your identity passphrase is "
               "compromised: remove the device under Devices and reset your account. Device code: %2")
                .arg(deviceId, fingerprint)
          : tr("%1 added a new device (%2); your messages to them now also go to it. If unexpected, compare the "
               "device code with them: %3")
                .arg(QString::fromStdString(event.username()), deviceId, fingerprint);
  QStringList lines = account_.deviceAlert.isEmpty() ? QStringList() : account_.deviceAlert.split(QLatin1Char('\n'));
  lines.append(text);
  while (lines.size() > 3) lines.removeFirst();
  setText(account_.deviceAlert, lines.join(QLatin1Char('\n')), &AppController::deviceAlertChanged);
}

void AppController::dismissDeviceAlert() {
  setText(account_.deviceAlert, QString(), &AppController::deviceAlertChanged);
}
