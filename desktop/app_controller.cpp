// The controller's core: construction, the request path, the idle lock, the notice and destruction.

#include "desktop/app_controller.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>

#include "desktop/call_audio.h"
#include "desktop/core_client.h"
#include "desktop/list_models.h"
#include "desktop/secrets.h"
#include "desktop/voice_notes.h"

namespace api = quorl::api::v1;
using quorl::desktop::Page;
using quorl::desktop::wipe;

AppController::AppController(CoreClient* core, QObject* parent)
    : QObject(parent),
      core_(core),
      quit_([] { QCoreApplication::quit(); }),
      convModel_(new ConversationModel(this)),
      msgModel_(new MessageModel(this)),
      deviceModel_(new DeviceModel(this)),
      memberModel_(new MemberModel(this)),
      participants_(new ParticipantModel(this)),
      searchModel_(new MessageModel(this)),
      recorder_(new VoiceRecorder(this)),
      player_(new VoicePlayer(this)),
      callAudio_(new CallAudio(core->functions(), core->handle(), this)) {
  wireVoiceNotes();
  connect(core_, &CoreClient::resultReady, this, &AppController::onResult);
  connect(core_, &CoreClient::eventReceived, this, &AppController::onEvent);
  connect(callAudio_, &CallAudio::failed, this, &AppController::setCallError);

  idleTimer_.setSingleShot(true);
  idleTimer_.setInterval(300000);
  connect(&idleTimer_, &QTimer::timeout, this, [this] {
    // A live call counts as the person's activity: locking would hang it up under them.
    if (callLive()) {
      idleTimer_.start();
      return;
    }
    if (account_.page == Page::Main) lock();
  });
  if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
  idleTimer_.start();

  presenceTimer_.setInterval(60000);
  connect(&presenceTimer_, &QTimer::timeout, this, [this] { refreshPresence(); });
  usernameCheckTimer_.setSingleShot(true);
  usernameCheckTimer_.setInterval(250);
  connect(&usernameCheckTimer_, &QTimer::timeout, this, [this] { runUsernameCheck(); });
  userSearchTimer_.setSingleShot(true);
  userSearchTimer_.setInterval(250);
  connect(&userSearchTimer_, &QTimer::timeout, this, [this] { runUserSearch(); });
  markReadTimer_.setSingleShot(true);
  markReadTimer_.setInterval(300);
  connect(&markReadTimer_, &QTimer::timeout, this, [this] { markCurrentRead(); });
  chats_.typingClock.start();
  typingTimer_.setInterval(250);
  connect(&typingTimer_, &QTimer::timeout, this, [this] { pruneTyping(); });
  toastTimer_.setSingleShot(true);
  toastTimer_.setInterval(3000);
  connect(&toastTimer_, &QTimer::timeout, this, [this] { setToast(QString()); });

  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state == Qt::ApplicationActive) scheduleMarkRead();
    });
  }
}

AppController::~AppController() {
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
  closeSaveDialog();
  clearPendingSecrets();
  clearEntropy();
  wipe(account_.generatedPassphrase);
}

QObject* AppController::convModel() const { return convModel_; }
QObject* AppController::msgModel() const { return msgModel_; }
QObject* AppController::deviceModel() const { return deviceModel_; }
QObject* AppController::memberModel() const { return memberModel_; }
QObject* AppController::callParticipants() const { return participants_; }
QObject* AppController::searchModel() const { return searchModel_; }

void AppController::send(Command& cmd, ResultHandler callback, bool busy, bool side) {
  const quint64 id = core_->call(cmd, side);
  quorl::desktop::wipeSecretFields(cmd);
  pending_.insert(id, PendingCall{std::move(callback), busy});
  if (busy && ++busyCount_ == 1) Q_EMIT busyChanged();
}

void AppController::onResult(quint64 id, const Result& result) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  PendingCall call = std::move(it.value());
  pending_.erase(it);
  if (call.busy && --busyCount_ == 0) Q_EMIT busyChanged();
  if (call.callback) call.callback(result);
}

void AppController::start() {
  Command cmd;
  cmd.mutable_status();
  send(
      cmd, [this](const Result& r) { onStartupStatus(r); }, false);
}

bool AppController::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
      idleTimer_.start();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void AppController::setIdleLockMs(int ms) {
  if (ms <= 0) return;
  idleTimer_.setInterval(ms);
  idleTimer_.start();
}

void AppController::setToast(const QString& text) {
  toast_ = text;
  Q_EMIT toastChanged();
  if (!text.isEmpty()) toastTimer_.start();
}

void AppController::setText(QString& member, const QString& value, Signal changed) {
  if (member == value) return;
  member = value;
  Q_EMIT(this->*changed)();
}

void AppController::setFlag(bool& member, bool value, Signal changed) {
  if (member == value) return;
  member = value;
  Q_EMIT(this->*changed)();
}

QUrl AppController::localFileUrl(QString path) const { return QUrl::fromLocalFile(path); }
