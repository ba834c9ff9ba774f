// The main page's sheets and settings, quitting, avatar versions and picture fetching, the current call's
// view; and the operations that are declared for the screens but not built yet.

#include "desktop/app_controller.h"
#include "desktop/list_models.h"

namespace api = quorl::api::v1;

namespace {
const QString kMain = QStringLiteral("main");
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// ---- Sheets ----

void AppController::showNewGroup() {
  setText(newgroupError_, QString(), &AppController::newgroupErrorChanged);
  setSubPage(QStringLiteral("newgroup"));
}

void AppController::showDevices() {
  setText(devicesError_, QString(), &AppController::devicesErrorChanged);
  setSubPage(QStringLiteral("devices"));
  Command cmd;
  cmd.mutable_list_devices();
  send(cmd, [this](const Result& r) {
    if (subPage_ != QLatin1String("devices")) return;
    if (r.error() == api::API_OK) {
      deviceModel_->reset(QList<api::Device>(r.devices().items().begin(), r.devices().items().end()));
    } else {
      setText(devicesError_, errorText(r), &AppController::devicesErrorChanged);
    }
  }, false);
}

void AppController::showSettings() {
  settingsError_.clear();
  settingsSaved_.clear();
  Q_EMIT settingsChanged();
  setSubPage(QStringLiteral("settings"));
  refreshSettings();
}

// ---- Settings and quitting ----

void AppController::refreshSettings() {
  Command settings;
  settings.mutable_get_settings();
  send(settings, [this](const Result& r) {
    if (page_ != kMain || r.error() != api::API_OK || !r.has_settings()) return;
    readReceipts_ = r.settings().read_receipts();
    presenceVisible_ = r.settings().presence_visible();
    Q_EMIT settingsChanged();
  }, false);

  Command avatar;
  avatar.mutable_get_avatar()->set_username(username_.toStdString());
  send(avatar, [this](const Result& r) {
    if (page_ != kMain || r.error() != api::API_OK || !r.has_avatar()) return;
    noteAvatar(username_, r.avatar().jpeg().empty() ? 0 : r.avatar().version());
  }, false);
}

void AppController::resetP6() {
  recordingConvId_.clear();
  recordMs_ = 0;
  Q_EMIT recordingChanged();

  searchModel_->clear();
  searching_ = false;
  searchQuery_.clear();
  ++searchGeneration_;
  Q_EMIT searchChanged();

  avatarVersions_.clear();
  if (!fingerprints_.isEmpty()) {
    fingerprints_.clear();
    Q_EMIT fingerprintsChanged();
  }
  myAvatarVersion_ = 0;
  ++avatarRevision_;
  Q_EMIT profileChanged();

  currentPresence_.clear();
  presenceTimer_.stop();
  markReadTimer_.stop();
  Q_EMIT presenceChanged();

  typingTimer_.stop();
  if (!peerTyping_.isEmpty()) {
    peerTyping_.clear();
    Q_EMIT typingChanged();
  }

  settingsError_.clear();
  settingsSaved_.clear();
  Q_EMIT settingsChanged();
  setToast(QString());
}

void AppController::quitApp() {
  if (quitRequested_) return;
  quitRequested_ = true;
  if (page_ != kMain) {
    quit_();
    return;
  }
  applyState(api::STATE_LOCKED);
  Command cmd;
  cmd.mutable_lock();
  send(cmd, [this](const Result&) { quit_(); }, true);
}

// ---- Avatars and pictures ----

quint64 AppController::avatarVersion(QString username) const {
  if (username == username_) return myAvatarVersion_;
  return avatarVersions_.value(username, 0);
}

quint64 AppController::currentAvatarVersion() const {
  return currentKind_ == QLatin1String("direct") ? avatarVersion(currentConvId_) : 0;
}

void AppController::noteAvatar(const QString& username, quint64 version) {
  if (username.isEmpty()) return;
  if (username == username_) {
    if (version == myAvatarVersion_) return;
    myAvatarVersion_ = version;
  } else {
    if (avatarVersions_.value(username, 0) == version) return;
    avatarVersions_.insert(username, version);
  }
  ++avatarRevision_;
  Q_EMIT profileChanged();
  if (username == currentConvId_) Q_EMIT currentConvChanged();
}

void AppController::fetchMedia(const QString& kind, const QStringList& args, std::function<void(QByteArray)> done) {
  if (page_ != kMain || args.isEmpty()) {
    done(QByteArray());
    return;
  }
  const QString& id = args.first();
  if (kind == QLatin1String("thumb")) {
    auto message = msgModel_->find(id);
    if (!message) message = searchModel_->find(id);
    done(message && message->has_attachment() ? QByteArray::fromStdString(message->attachment().thumbnail())
                                              : QByteArray());
    return;
  }
  Command cmd;
  if (kind == QLatin1String("att")) {
    cmd.mutable_get_attachment()->set_msg_id(id.toStdString());
    send(cmd, [done](const Result& r) {
      done(r.error() == api::API_OK && r.has_attachment() ? QByteArray::fromStdString(r.attachment().data())
                                                          : QByteArray());
    }, false);
  } else if (kind == QLatin1String("avatar")) {
    cmd.mutable_get_avatar()->set_username(id.toStdString());
    send(cmd, [done](const Result& r) {
      done(r.error() == api::API_OK && r.has_avatar() ? QByteArray::fromStdString(r.avatar().jpeg())
                                                      : QByteArray());
    }, false);
  } else {
    done(QByteArray());
  }
}

// ---- The current call ----

bool AppController::callLive() const {
  return callState_ == QLatin1String("connecting") || callState_ == QLatin1String("active");
}

bool AppController::currentGroupCall() const {
  return currentKind_ == QLatin1String("group") && groupCalls_.contains(currentConvId_);
}

void AppController::applyCall(const api::CallInfo& info, const QString& reason) {
  QString state;
  switch (info.state()) {
    case api::CALL_RINGING: state = QStringLiteral("ringing"); break;
    case api::CALL_CONNECTING: state = QStringLiteral("connecting"); break;
    case api::CALL_ACTIVE: state = QStringLiteral("active"); break;
    case api::CALL_ENDED: state = QStringLiteral("ended"); break;
    default: return;
  }
  const QString callId = qs(info.call_id());
  if (callId.isEmpty()) return;
  if (callId != callId_) {
    callError_.clear();
    callReason_.clear();
  }
  callId_ = callId;
  callState_ = state;
  callCaller_ = qs(info.caller());
  callGroup_ = info.group();
  callMuted_ = info.muted();
  const bool ended = info.state() == api::CALL_ENDED;
  if (ended) callReason_ = reason;
  QStringList participants;
  for (const std::string& p : info.participants()) participants.append(qs(p));
  participants_->reset(participants);
  const QString convId = qs(info.conv_id());
  if (info.group() && !ended && !groupCalls_.contains(convId)) {
    groupCalls_.insert(convId);
    Q_EMIT groupCallsChanged();
  }
  if (info.group() && ended && (reason == QLatin1String("ended") || reason == QLatin1String("failed"))) {
    if (groupCalls_.remove(convId)) Q_EMIT groupCallsChanged();
  }
  Q_EMIT callChanged();
}

void AppController::clearCall() {
  if (callId_.isEmpty() && callState_.isEmpty()) return;
  callId_.clear();
  callState_.clear();
  callCaller_.clear();
  callReason_.clear();
  callError_.clear();
  callGroup_ = false;
  callMuted_ = false;
  participants_->clear();
  Q_EMIT callChanged();
}

void AppController::setCallError(const QString& text) { setText(callError_, text, &AppController::callChanged); }

void AppController::dismissCall() {
  if (callState_ == QLatin1String("ended")) clearCall();
}

// ---- Declared for the screens, not built yet: they change nothing ----

void AppController::createGroup(QString, QString) {}
void AppController::addMember(QString) {}
void AppController::removeMember(QString) {}
void AppController::leaveGroup() {}
void AppController::removeDevice(QString, QString) {}
void AppController::startCall() {}
void AppController::acceptCall() {}
void AppController::rejectCall() {}
void AppController::hangup() {}
void AppController::setMute(bool) {}
void AppController::getSecurity(QString) {}
void AppController::loadFingerprint(QString) {}
void AppController::verifyIdentity(QString, QString) {}
void AppController::setRequireVerified(bool) {}
void AppController::approveHistory(QString, QString) {}
void AppController::sendSticker(QString, QString) {}
void AppController::sendFile(QUrl, bool) {}
void AppController::sendFilePath(QString, bool) {}
void AppController::downloadAttachment(QString) {}
void AppController::saveAttachment(QString, QUrl) {}
void AppController::startRecording() {}
void AppController::stopRecording(bool) {}
void AppController::playVoice(QString) {}
void AppController::stopVoice() {}
void AppController::setAvatarCropped(QUrl, double, double, double, double) {}
void AppController::removeAvatar() {}
void AppController::setReadReceipts(bool) {}
void AppController::setPresenceVisible(bool) {}
void AppController::changeUnlockPassword(QString, QString, QString) {}
void AppController::applyGroup(const api::GroupInfo&) {}
void AppController::refreshGroup() {}
