// The main page's sheets and settings, quitting, avatar versions and picture fetching.

#include <QImageReader>
#include <QScopeGuard>

#include "desktop/app_controller.h"
#include "desktop/attachments.h"
#include "desktop/image_encoding.h"
#include "desktop/secrets.h"
#include "desktop/voice_notes.h"
#include "desktop/list_models.h"

namespace api = quorl::api::v1;
using quorl::desktop::Page;
using quorl::desktop::SubPage;

// ---- Sheets ----

void AppController::showNewGroup() {
  // The error of an earlier attempt is cleared before the sheet opens, so it does not greet the
  // person on the next visit.
  setText(chats_.newgroupError, QString(), &AppController::newgroupErrorChanged);
  setSubPage(SubPage::NewGroup);
}

void AppController::showDevices() {
  setText(chats_.devicesError, QString(), &AppController::devicesErrorChanged);
  setSubPage(SubPage::Devices);
  // Asked for only after the sheet is switched to, so the sheet opens at once and the list
  // follows.
  refreshDevices();
}

// Both messages left by the last visit go first. The sheet then opens with the values already
// held, and refreshSettings replaces them as its answers arrive.
void AppController::showSettings() {
  settings_.error.clear();
  settings_.saved.clear();
  Q_EMIT settingsChanged();
  setSubPage(SubPage::Settings);
  refreshSettings();
}

// ---- Settings and quitting ----

void AppController::refreshSettings() {
  // Two independent requests, the switches and the own avatar, whose answers may come in either
  // order. A failed one is dropped without a message and the values held so far stay.
  Command settings;
  settings.mutable_get_settings();
  send(
      settings,
      [this](const Result& r) {
        if (account_.page != Page::Main || r.error() != api::API_OK || !r.has_settings()) return;
        settings_.readReceipts = r.settings().read_receipts();
        settings_.presenceVisible = r.settings().presence_visible();
        Q_EMIT settingsChanged();
      },
      false);

  Command avatar;
  avatar.mutable_get_avatar()->set_username(account_.username.toStdString());
  send(
      avatar,
      [this](const Result& r) {
        if (account_.page != Page::Main || r.error() != api::API_OK || !r.has_avatar()) return;
        // An avatar without picture bytes is noted as version 0, the same number avatarVersion
        // gives for a username it has no entry for. An answer with version 5 and an empty jpeg is
        // therefore noted as 0, not 5.
        noteAvatar(account_.username, r.avatar().jpeg().empty() ? 0 : r.avatar().version());
      },
      false);
}

// Returns recording, playback, search, avatars, presence, typing and the settings messages to
// their empty state. Recorder, player and timers are halted as well as the values cleared, since a
// later tick would otherwise write into state that has just been emptied.
void AppController::resetP6() {
  recorder_->cancel();
  player_->stop();
  chats_.recordingConvId.clear();
  chats_.recordMs = 0;
  Q_EMIT recordingChanged();

  searchModel_->clear();
  chats_.searching = false;
  chats_.searchQuery.clear();
  // Counted up, not set back to zero, so a number taken before the reset differs from the one
  // after it.
  ++chats_.searchGeneration;
  Q_EMIT searchChanged();

  chats_.avatarVersions.clear();
  if (!settings_.fingerprints.isEmpty()) {
    settings_.fingerprints.clear();
    Q_EMIT fingerprintsChanged();
  }
  chats_.myAvatarVersion = 0;
  // Moves on here just as in noteAvatar: whenever the stored versions change, the revision changes
  // with them.
  ++chats_.avatarRevision;
  Q_EMIT profileChanged();

  chats_.currentPresence.clear();
  presenceTimer_.stop();
  markReadTimer_.stop();
  Q_EMIT presenceChanged();

  typingTimer_.stop();
  if (!chats_.peerTyping.isEmpty()) {
    chats_.peerTyping.clear();
    Q_EMIT typingChanged();
  }

  settings_.error.clear();
  settings_.saved.clear();
  Q_EMIT settingsChanged();
  setToast(QString());
}

// Both account settings in one command: the switch not operated keeps its current value.
void AppController::saveSettings(bool readReceipts, bool presenceVisible,
                                 const std::function<void(const api::Settings&)>& saved) {
  Command cmd;
  auto* settings = cmd.mutable_set_settings()->mutable_settings();
  settings->set_read_receipts(readReceipts);
  settings->set_presence_visible(presenceVisible);
  // The handler keeps its own copy of the callback: the parameter refers to a temporary made by
  // the calling setter, which is gone once that setter returns, while the answer may come later.
  send(
      cmd,
      [this, saved](const Result& r) {
        if (r.error() != api::API_OK || !r.has_settings()) {
          setSettingsError(errorText(r));
          return;
        }
        saved(r.settings());
      },
      true);
}

// The properties follow the stored values in the result, never the switch, so a failed save leaves them as
// they were.
void AppController::setReadReceipts(bool on) {
  saveSettings(on, settings_.presenceVisible, [this](const api::Settings& stored) {
    settings_.readReceipts = stored.read_receipts();
    Q_EMIT settingsChanged();
  });
}

void AppController::setPresenceVisible(bool on) {
  saveSettings(settings_.readReceipts, on, [this](const api::Settings& stored) {
    settings_.presenceVisible = stored.presence_visible();
    Q_EMIT settingsChanged();
    // Hiding one's own status hides the others' too.
    refreshPresence();
  });
}

namespace {
// The core counts characters (code points); QString counts UTF-16 units, two for each emoji.
qsizetype characters(const QString& text) {
  // Each turn counts one character, and a surrogate pair advances the index twice. For "a", an
  // emoji and "b", size() is 4: the turns start at units 0, 1 and 3, giving 3. A surrogate without
  // its partner counts as one character.
  qsizetype n = 0;
  for (qsizetype i = 0; i < text.size(); ++i, ++n) {
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
  }
  return n;
}
}  // namespace

void AppController::changeUnlockPassword(QString oldPw, QString newPw, QString confirm) {
  // Runs on every way out, the refusals included, so none of the three typed passwords stays in
  // these parameters after the call.
  auto wipeAll = qScopeGuard([&] {
    quorl::desktop::wipe(oldPw);
    quorl::desktop::wipe(newPw);
    quorl::desktop::wipe(confirm);
  });
  // The first check that fails supplies the message. A new password of 7 characters is refused for
  // its length even when the confirmation differs too, and nothing is sent while any refusal
  // stands.
  QString refused;
  if (oldPw.isEmpty()) {
    refused = tr("Enter your current unlock password");
  } else if (characters(newPw) < 8) {
    refused = tr("The new password must be at least 8 characters");
  } else if (newPw != confirm) {
    refused = tr("The new passwords do not match");
  } else if (busy()) {
    refused = tr("Please wait");
  }
  if (!refused.isEmpty()) {
    setSettingsError(refused);
    return;
  }
  Command cmd;
  auto* change = cmd.mutable_change_unlock_password();
  change->set_old_password(quorl::desktop::secretUtf8(oldPw));
  change->set_new_password(quorl::desktop::secretUtf8(newPw));
  send(
      cmd,
      [this](const Result& r) {
        if (r.error() == api::API_OK) {
          settings_.error.clear();
          settings_.saved = tr("Unlock password updated");
          Q_EMIT settingsChanged();
        } else if (r.error() == api::API_WRONG_PASSWORD && r.has_unlock()) {
          // Reached only when the answer carries the unlock details. A wrong password without them
          // falls through to the general error text, as there is no count to show.
          const int left = static_cast<int>(r.unlock().remaining_attempts());
          // The last attempt is the moment the wipe rule matters: said plainly, as on the unlock page.
          setSettingsError(left == 1 ? tr("Wrong password. One attempt left: one more wrong password erases this "
                                          "device's messages.")
                                     : tr("Wrong password, %n attempt(s) left", nullptr, left));
        } else {
          setSettingsError(errorText(r));
        }
      },
      true);
}

// ---- The own avatar ----

void AppController::setAvatarCropped(QUrl url, double x, double y, double w, double h) {
  const QString path = quorl::desktop::localPath(url);
  if (path.isEmpty()) {
    setSettingsError(tr("Cannot read the image"));
    return;
  }
  // Decoded no larger than a sent photo: a camera's full size can exceed the reader's allocation limit, and
  // the square keeps its place as fractions of the picture whatever its size.
  QImageReader reader(path);
  // Applies the orientation stored in the file, so that the fractions x, y, w and h are measured
  // on the upright picture. Without it, a photo taken sideways would be cropped in the wrong
  // place.
  reader.setAutoTransform(true);
  const QImage image = quorl::desktop::readFitted(reader, quorl::desktop::kMaxImageSide);
  // An unreadable picture and a failed crop both end as empty bytes, so the one check below covers
  // both. As fractions, an x of 0.25 is column 1000 in a picture 4000 wide and column 500 once it
  // is read at 2000.
  QByteArray jpeg = image.isNull() ? QByteArray() : quorl::desktop::avatarJpeg(image, x, y, w, h);
  if (jpeg.isEmpty()) {
    setSettingsError(tr("Cannot read the image"));
    return;
  }
  Command cmd;
  cmd.mutable_set_avatar()->set_jpeg(jpeg.constData(), static_cast<size_t>(jpeg.size()));
  quorl::desktop::wipe(jpeg);
  sendAvatar(cmd);
}

void AppController::removeAvatar() {
  Command cmd;
  // Touching the field marks it as present while its jpeg stays empty, and that is the request to
  // remove the picture. Without this line the command would ask for nothing.
  cmd.mutable_set_avatar();
  sendAvatar(cmd);
}

// A change shows through the profile event that carries the new version; only a failure is shown here.
void AppController::sendAvatar(Command& cmd) {
  send(
      cmd,
      [this](const Result& r) {
        if (r.error() != api::API_OK) setSettingsError(errorText(r));
      },
      true);
  // Zeroes the caller's command, which is why it is taken by non-const reference. This must follow
  // send, and the command cannot be sent again afterwards.
  quorl::base::secureZero(*cmd.mutable_set_avatar()->mutable_jpeg());
}

void AppController::quitNow() {
  // The save dialog is taken down before quitting, while the controller is still there to do it in
  // order.
  closeSaveDialog();
  quit_();
}

void AppController::quitApp() {
  // A second request while the first waits for its lock answer does nothing. The flag is set
  // before either path below.
  if (settings_.quitRequested) return;
  settings_.quitRequested = true;
  if (account_.page != Page::Main) {
    quit_();
    return;
  }
  // The lock is applied here first, without waiting for the core. The answer's content is then
  // ignored: quit_ runs even if the lock command reports an error, so a failure cannot keep the
  // application open.
  applyState(api::STATE_LOCKED);
  Command cmd;
  cmd.mutable_lock();
  send(
      cmd, [this](const Result&) { quit_(); }, true);
}

// ---- Avatars and pictures ----

quint64 AppController::avatarVersion(QString username) const {
  // The own version is held apart from the map of other people's, and noteAvatar writes with the
  // same split. An unknown username gives 0.
  if (username == account_.username) return chats_.myAvatarVersion;
  return chats_.avatarVersions.value(username, 0);
}

quint64 AppController::currentAvatarVersion() const {
  // In a direct conversation the conversation id is the other person's username, so it serves as
  // the key. Other kinds have no such person and give 0.
  return chats_.currentKind == QLatin1String("direct") ? avatarVersion(chats_.currentConvId) : 0;
}

// An unchanged version returns before any signal, so repeated reports cause no redraw. For a
// username not yet in the map, version 0 equals the default and is not stored; version 3 is
// stored, raises the revision and is signalled.
void AppController::noteAvatar(const QString& username, quint64 version) {
  if (username.isEmpty()) return;
  if (username == account_.username) {
    if (version == chats_.myAvatarVersion) return;
    chats_.myAvatarVersion = version;
  } else {
    if (chats_.avatarVersions.value(username, 0) == version) return;
    chats_.avatarVersions.insert(username, version);
  }
  ++chats_.avatarRevision;
  Q_EMIT profileChanged();
  // currentAvatarVersion is derived from this number, so the open conversation has to be announced
  // as changed too.
  if (username == chats_.currentConvId) Q_EMIT currentConvChanged();
}

// Every path calls done, with empty bytes standing for "no picture", so a caller is not left
// waiting on a refusal or an error. Only the first argument is used, as a message id or a
// username.
void AppController::fetchMedia(const QString& kind, const QStringList& args, std::function<void(QByteArray)> done) {
  if (account_.page != Page::Main || args.isEmpty()) {
    done(QByteArray());
    return;
  }
  const QString& id = args.first();
  if (kind == QLatin1String("thumb")) {
    // Thumbnails come with messages already in memory, so done runs before this call returns. The
    // open conversation is searched first, then the search results, which can hold messages from
    // elsewhere.
    auto message = msgModel_->find(id);
    if (!message) message = searchModel_->find(id);
    done(message && message->has_attachment() ? QByteArray::fromStdString(message->attachment().thumbnail())
                                              : QByteArray());
    return;
  }
  // A picture whose answer comes after the main page was left (a lock, a wipe) is not handed to the screens.
  Command cmd;
  if (kind == QLatin1String("att")) {
    cmd.mutable_get_attachment()->set_msg_id(id.toStdString());
    // The visit is noted when the request is sent and checked when the answer arrives; done is
    // called either way, with empty bytes if the check fails.
    send(
        cmd,
        [this, done, visit = mainVisit()](const Result& r) {
          const bool shown = onMainVisit(visit) && r.error() == api::API_OK && r.has_attachment();
          done(shown ? QByteArray::fromStdString(r.attachment().data()) : QByteArray());
        },
        false);
  } else if (kind == QLatin1String("avatar")) {
    cmd.mutable_get_avatar()->set_username(id.toStdString());
    send(
        cmd,
        [this, done, visit = mainVisit()](const Result& r) {
          const bool shown = onMainVisit(visit) && r.error() == api::API_OK && r.has_avatar();
          done(shown ? QByteArray::fromStdString(r.avatar().jpeg()) : QByteArray());
        },
        false);
  } else {
    done(QByteArray());
  }
}
