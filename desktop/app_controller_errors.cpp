// Error texts, the routing of error events to the error line on screen, and the new-device warning.

#include "desktop/app_controller.h"

namespace api = quorl::api::v1;

QString AppController::errorText(const Result& result) {
  switch (result.error()) {
    case api::API_WRONG_PASSWORD: return tr("wrong password");
    case api::API_NOT_FOUND: return tr("not found");
    case api::API_NETWORK: return tr("network error");
    case api::API_IDENTITY_MISMATCH: return tr("identity mismatch");
    case api::API_USERNAME_TAKEN: return tr("username taken");
    case api::API_RATE_LIMITED: return tr("rate limited, try again later");
    case api::API_WRONG_PASSPHRASE: return tr("wrong passphrase");
    case api::API_SERVER_IDENTITY_CHANGED: return serverIdentityChangedText();
    default:
      if (!result.error_message().empty()) return QString::fromStdString(result.error_message());
      return tr("error %1").arg(static_cast<int>(result.error()));
  }
}

QString AppController::serverIdentityChangedText() {
  return tr("The server certificate or identity has changed; the connection is blocked. If the server really "
            "changed its certificate, permanently sign out and choose the server again.");
}

QString AppController::mainError() const {
  if (accountError_.isEmpty()) return mainPageError_;
  if (mainPageError_.isEmpty() || mainPageError_ == accountError_) return accountError_;
  return accountError_ + QLatin1Char('\n') + mainPageError_;
}

void AppController::setAccountError(const QString& text) {
  setText(accountError_, text, &AppController::mainErrorChanged);
}

void AppController::setMainError(const QString& text) {
  setText(mainPageError_, text, &AppController::mainErrorChanged);
}

void AppController::setChatError(const QString& text) { setText(chatError_, text, &AppController::chatErrorChanged); }

void AppController::setSettingsError(const QString& text) {
  settingsError_ = text;
  if (!text.isEmpty()) settingsSaved_.clear();
  Q_EMIT settingsChanged();
}

void AppController::routeErrorEvent(const api::ErrorEvent& event) {
  const api::ApiError code = event.code();
  QString text;
  if (code == api::API_SERVER_IDENTITY_CHANGED) {
    text = serverIdentityChangedText();
  } else if (!event.message().empty()) {
    text = QString::fromStdString(event.message());
  } else {
    text = tr("error %1").arg(static_cast<int>(code));
  }

  if (code == api::API_CALL_UNAUTHORIZED && !callId_.isEmpty()) {
    setCallError(text);
    return;
  }
  const bool account = code == api::API_FORBIDDEN || code == api::API_SERVER_IDENTITY_CHANGED;
  if (account) {
    setAccountError(text);
  } else if (proxyDialogOpen_) {
    setText(proxyError_, text, &AppController::proxyErrorChanged);
    return;
  }

  if (page_ == QLatin1String("server")) {
    setText(serverError_, text, &AppController::serverErrorChanged);
  } else if (page_ == QLatin1String("unlock")) {
    setText(unlockError_, text, &AppController::unlockErrorChanged);
    if (!account) pendingMainError_ = text;
  } else if (page_ == QLatin1String("welcome")) {
    setText(welcomeError_, text, &AppController::welcomeErrorChanged);
  } else if (page_ == QLatin1String("register")) {
    setText(registerError_, text, &AppController::registerErrorChanged);
  } else if (page_ == QLatin1String("login")) {
    setText(loginError_, text, &AppController::loginErrorChanged);
  } else if (page_ == QLatin1String("setpw")) {
    setText(setpwError_, text, &AppController::setpwErrorChanged);
    if (!account) pendingMainError_ = text;
  } else if (page_ == QLatin1String("main") && !account) {
    if (subPage_ == QLatin1String("newgroup")) {
      setText(newgroupError_, text, &AppController::newgroupErrorChanged);
    } else if (subPage_ == QLatin1String("settings")) {
      setSettingsError(text);
    } else if (subPage_ == QLatin1String("newchat")) {
      setText(newchatError_, text, &AppController::newchatErrorChanged);
    } else if (subPage_ == QLatin1String("devices")) {
      setText(devicesError_, text, &AppController::devicesErrorChanged);
    } else if (!currentConvId_.isEmpty()) {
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
  QStringList lines = deviceAlert_.isEmpty() ? QStringList() : deviceAlert_.split(QLatin1Char('\n'));
  lines.append(text);
  while (lines.size() > 3) lines.removeFirst();
  setText(deviceAlert_, lines.join(QLatin1Char('\n')), &AppController::deviceAlertChanged);
}

void AppController::dismissDeviceAlert() { setText(deviceAlert_, QString(), &AppController::deviceAlertChanged); }
