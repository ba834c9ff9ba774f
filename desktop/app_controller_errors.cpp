// Error texts, the routing of error events to the error line on screen, and the new-device warning.

#include <QLoggingCategory>
#include <utility>

#include "desktop/app_controller.h"

namespace api = quorl::api::v1;
using quorl::desktop::Page;
using quorl::desktop::SubPage;

namespace {
Q_LOGGING_CATEGORY(lcErrors, "quorl.desktop.errors")

// The kinds whose own text says all a person needs, whatever the core wrote. For every other kind the core's
// message is what a person reads: it names what was refused and what to change ("invalid argument: at most
// 50 members"), which a text per kind would hide. Translated with the context AppController.
const std::pair<api::ApiError, const char*> kFixedTexts[] = {
    {api::API_WRONG_PASSWORD, QT_TRANSLATE_NOOP("AppController", "wrong password")},
    {api::API_NOT_FOUND, QT_TRANSLATE_NOOP("AppController", "not found")},
    {api::API_NETWORK, QT_TRANSLATE_NOOP("AppController", "network error")},
    {api::API_IDENTITY_MISMATCH, QT_TRANSLATE_NOOP("AppController", "identity mismatch")},
    {api::API_USERNAME_TAKEN, QT_TRANSLATE_NOOP("AppController", "username taken")},
    {api::API_RATE_LIMITED, QT_TRANSLATE_NOOP("AppController", "rate limited, try again later")},
    {api::API_WRONG_PASSPHRASE, QT_TRANSLATE_NOOP("AppController", "wrong passphrase")},
};

// The core's messages that the catalogues carry in the person's language, matched whole: a translation says
// the same as the core's words, so that nothing a person must change gets lost. Any other message is shown
// as the core wrote it.
const char* const kCoreMessages[] = {
    QT_TRANSLATE_NOOP("AppController", "invalid argument: at most 50 members"),
    QT_TRANSLATE_NOOP("AppController", "invalid argument: group name must be 1..64 characters"),
    QT_TRANSLATE_NOOP("AppController", "invalid argument: text must be 1..16KiB of UTF-8"),
    QT_TRANSLATE_NOOP("AppController", "forbidden: verify recipient identity before sending"),
    QT_TRANSLATE_NOOP("AppController", "empty query"),
    QT_TRANSLATE_NOOP("AppController", "port must be 1-65535"),
    QT_TRANSLATE_NOOP("AppController", "identity: invalid username"),
    QT_TRANSLATE_NOOP("AppController", "identity: invalid passphrase"),
    QT_TRANSLATE_NOOP("AppController", "vault: password too short"),
    QT_TRANSLATE_NOOP("AppController", "transport: invalid server address"),
    QT_TRANSLATE_NOOP("AppController", "secure storage unavailable"),
    QT_TRANSLATE_NOOP("AppController", "app is locked"),
    QT_TRANSLATE_NOOP("AppController", "core closed"),
    QT_TRANSLATE_NOOP("AppController", "not set up"),
    QT_TRANSLATE_NOOP("AppController", "this device is already set up"),
    QT_TRANSLATE_NOOP("AppController", "choose a server first"),
    QT_TRANSLATE_NOOP("AppController", "no server configured"),
    QT_TRANSLATE_NOOP("AppController", "username checks require onboarding and a configured server"),
    QT_TRANSLATE_NOOP("AppController", "lock the app before resetting the account"),
    QT_TRANSLATE_NOOP("AppController", "no server configured on this device; permanently sign out and choose a server"),
    QT_TRANSLATE_NOOP("AppController", "local data missing on this device; permanently sign out and log in again"),
    QT_TRANSLATE_NOOP("AppController", "previous device could not be removed; please remove it from the device list"),
    QT_TRANSLATE_NOOP("AppController",
                      "This computer's clock differs from the server's by more than a few minutes, so the server "
                      "refuses the connection. Set the right date, time and time zone; the app then connects by "
                      "itself."),
    QT_TRANSLATE_NOOP("AppController", "unauthorized call participant ignored"),
    QT_TRANSLATE_NOOP("AppController", "proxy mode needs ICE-TCP on the SFU"),
};

// The core's words as they came, for the log: a fixed or translated text is not what a developer searches for.
void logFailure(api::ApiError code, const std::string& message) {
  if (!message.empty() && code != api::API_SERVER_IDENTITY_CHANGED)
    qCWarning(lcErrors).noquote() << api::ApiError_Name(code).c_str() << message.c_str();
}

// The core's own message, in the person's language where the catalogue knows it; "error N" without one.
QString coreText(api::ApiError code, const std::string& message) {
  if (message.empty()) return AppController::tr("error %1").arg(static_cast<int>(code));
  for (const char* known : kCoreMessages) {
    if (message == known) return AppController::tr(known);
  }
  return QString::fromStdString(message);
}

}  // namespace

QString AppController::failureText(api::ApiError code, const std::string& message) {
  logFailure(code, message);
  if (code == api::API_SERVER_IDENTITY_CHANGED) return serverIdentityChangedText();
  for (const auto& [fixed, text] : kFixedTexts) {
    if (fixed == code) return tr(text);
  }
  return coreText(code, message);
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
  // The event's own words, even for the kinds that results show with a fixed text: an event is not the
  // answer to what the person just did, and its message says what happened.
  const api::ApiError code = event.code();
  logFailure(code, event.message());
  const QString text =
      code == api::API_SERVER_IDENTITY_CHANGED ? serverIdentityChangedText() : coreText(code, event.message());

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
