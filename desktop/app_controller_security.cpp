// The devices sheet and the security dialog: the account's devices and their removal, the identity and device
// codes, verifying a contact, verified-only sending, approving a new device for the history, and the short
// identity codes shown beside names.

#include <QScopeGuard>

#include "desktop/app_controller.h"
#include "desktop/list_models.h"
#include "desktop/secrets.h"

namespace api = quorl::api::v1;
using quorl::desktop::Page;
using quorl::desktop::SubPage;

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// The first sixteen characters of an identity code in groups of four: enough to compare at a glance.
QString AppController::shortCode(const QString& code) {
  // A code shorter than sixteen characters gives fewer or shorter groups: "abcdef" becomes "abcd
  // ef", with no padding and no trailing space, and an empty code gives an empty string.
  QStringList groups;
  for (qsizetype i = 0; i < code.size() && i < 16; i += 4) groups << code.mid(i, 4);
  return groups.join(QLatin1Char(' '));
}

// ---- Devices ----

void AppController::refreshDevices() {
  Command cmd;
  cmd.mutable_list_devices();
  send(
      cmd,
      [this](const Result& r) {
        // The reply comes later, when the user may have left the sheet. A late one is dropped so
        // that it changes neither the list nor the error.
        if (chats_.subPage != SubPage::Devices) return;
        if (r.error() == api::API_OK && r.has_devices()) {
          deviceModel_->reset(QList<api::Device>(r.devices().items().begin(), r.devices().items().end()));
        } else {
          setText(chats_.devicesError, errorText(r), &AppController::devicesErrorChanged);
        }
      },
      false);
}

// Checks run from the cheapest: a missing id returns silently, while a blank passphrase or a busy
// controller leaves a message on the sheet. The passphrase is taken by value so that this copy can
// be wiped.
void AppController::removeDevice(QString deviceId, QString passphrase) {
  // Set up before the first return, so every way out of the function wipes the typed text.
  auto wipeTyped = qScopeGuard([&] { quorl::desktop::wipe(passphrase); });
  if (deviceId.isEmpty()) return;
  // Trims the ends and turns each inner run of whitespace into one space, so "  one\ttwo \n three
  // " is sent as "one two three". The result is a second buffer holding the secret and needs its
  // own guard.
  QString simplified = passphrase.simplified();
  auto wipeSimplified = qScopeGuard([&] { quorl::desktop::wipe(simplified); });
  if (simplified.isEmpty()) {
    setText(chats_.devicesError, tr("passphrase required"), &AppController::devicesErrorChanged);
    return;
  }
  if (busy()) {
    setText(chats_.devicesError, tr("please wait"), &AppController::devicesErrorChanged);
    return;
  }
  // Clears the message of an earlier attempt here, because a successful refreshDevices() does not
  // touch the error.
  setText(chats_.devicesError, QString(), &AppController::devicesErrorChanged);
  Command cmd;
  auto* remove = cmd.mutable_remove_device();
  remove->set_device_id(deviceId.toStdString());
  remove->set_passphrase(quorl::desktop::secretUtf8(simplified));
  send(
      cmd,
      [this](const Result& r) {
        if (chats_.subPage != SubPage::Devices) return;
        if (r.error() == api::API_OK) {
          refreshDevices();
        } else {
          setText(chats_.devicesError, errorText(r), &AppController::devicesErrorChanged);
        }
      },
      true);
}

// ---- Security dialog ----

void AppController::getSecurity(QString username) {
  // The old text goes, and the signal is sent, before the request: the codes of the contact shown
  // before must not stand under a new name while the reply is pending.
  settings_.securityInfo.clear();
  settings_.securityMessage.clear();
  settings_.securityConfirmed = false;
  Q_EMIT securityChanged();
  Command cmd;
  cmd.mutable_get_security()->set_username(username.toStdString());
  send(
      cmd,
      [this, username](const Result& r) {
        if (account_.page != Page::Main) return;
        // The codes text was emptied above, so after a failure the dialog shows the error without
        // any codes.
        if (r.error() != api::API_OK || !r.has_security()) {
          settings_.securityMessage = errorText(r);
          settings_.securityConfirmed = false;
          Q_EMIT securityChanged();
          return;
        }
        const auto& s = r.security();
        // The reply carries the setting too, so opening the dialog also brings the cached switch
        // up to date.
        settings_.requireVerified = s.require_verified();
        // The own part is five lines: a label and a code, the device id on one line, then another
        // label and code. A contact adds three more.
        QString info = tr("My identity code") + QStringLiteral(":\n") + qs(s.own_fingerprint()) + QLatin1Char('\n') +
                       tr("This device") + QStringLiteral(": ") + qs(s.device_id()) + QLatin1Char('\n') +
                       tr("Device code") + QStringLiteral(":\n") + qs(s.device_fingerprint());
        // An empty name asks for the own codes alone, so the peer fields of the reply are ignored.
        if (!username.isEmpty()) {
          info += QLatin1Char('\n') + username + QStringLiteral(":\n") + qs(s.peer_fingerprint()) + QLatin1Char('\n') +
                  (s.verified() ? tr("Verified") : tr("Not verified"));
        }
        settings_.securityInfo = info;
        Q_EMIT securityChanged();
      },
      false);
}

void AppController::loadFingerprint(QString username) {
  if (username.isEmpty()) return;
  // The own code is requested with an empty name, as in getSecurity(). The choice is captured, so
  // the reply is read by the same rule the request was made with.
  const bool own = username == account_.username;
  Command cmd;
  cmd.mutable_get_security()->set_username(own ? std::string() : username.toStdString());
  send(
      cmd,
      [this, username, own](const Result& r) {
        if (account_.page != Page::Main || r.error() != api::API_OK || !r.has_security()) return;
        const QString code = qs(own ? r.security().own_fingerprint() : r.security().peer_fingerprint());
        if (code.isEmpty()) return;
        const QString brief = shortCode(code);
        // The views are told only about a real change. For a name not stored yet the lookup gives
        // an empty string, which differs from the short code, so the first one is stored.
        if (settings_.fingerprints.value(username).toString() == brief) return;
        settings_.fingerprints.insert(username, brief);
        Q_EMIT fingerprintsChanged();
      },
      false);
}

// The fingerprint goes out exactly as given, with no trimming or change of case here; the reply's
// error decides the outcome.
void AppController::verifyIdentity(QString username, QString fingerprint) {
  Command cmd;
  cmd.mutable_verify_identity()->set_username(username.toStdString());
  cmd.mutable_verify_identity()->set_fingerprint(fingerprint.toStdString());
  send(
      cmd,
      [this, username](const Result& r) {
        if (r.error() == api::API_OK) {
          // Reloads the dialog, so the "Verified" line comes from a fresh reply and is not assumed
          // here.
          getSecurity(username);
          return;
        }
        settings_.securityMessage = errorText(r);
        settings_.securityConfirmed = false;
        Q_EMIT securityChanged();
      },
      true);
}

void AppController::setRequireVerified(bool enabled) {
  Command cmd;
  cmd.mutable_set_require_verified()->set_enabled(enabled);
  send(
      cmd,
      [this, enabled](const Result& r) {
        if (r.error() == api::API_OK) {
          // The cached switch changes only after success; a failed request leaves it at its
          // previous value.
          settings_.requireVerified = enabled;
          settings_.securityMessage = tr("Saved");
        } else {
          settings_.securityMessage = errorText(r);
        }
        settings_.securityConfirmed = r.error() == api::API_OK;
        Q_EMIT securityChanged();
      },
      true);
}

void AppController::approveHistory(QString deviceId, QString fingerprint) {
  Command cmd;
  cmd.mutable_approve_history()->set_device_id(deviceId.toStdString());
  cmd.mutable_approve_history()->set_fingerprint(fingerprint.toStdString());
  send(
      cmd,
      [this](const Result& r) {
        // Set before the message, because the next statement reads it to choose between the
        // confirmation and the error text.
        settings_.securityConfirmed = r.error() == api::API_OK;
        settings_.securityMessage =
            settings_.securityConfirmed ? tr("History access approved for one hour") : errorText(r);
        Q_EMIT securityChanged();
      },
      true);
}
