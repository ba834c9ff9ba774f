// The current call: the one call shown to the screens, mirrored from the core's call records; the five call
// commands and their results; and the call audio, which runs exactly while the call is live.
//
// The core owns every call decision (rings, time-outs, rooms, media). The controller only takes records over,
// by these rules: a record with an unknown state or without an id changes nothing; a new id starts with no
// error and no reason; a result that answers a call no longer current is dropped; a call that ended is never
// brought back by a late result.

#include "desktop/app_controller.h"
#include "desktop/call_audio.h"
#include "desktop/list_models.h"

namespace api = quorl::api::v1;
using quorl::desktop::Page;

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }

QString stateName(api::CallState state) {
  switch (state) {
    case api::CALL_RINGING:
      return QStringLiteral("ringing");
    case api::CALL_CONNECTING:
      return QStringLiteral("connecting");
    case api::CALL_ACTIVE:
      return QStringLiteral("active");
    case api::CALL_ENDED:
      return QStringLiteral("ended");
    default:
      return QString();
  }
}
}  // namespace

bool AppController::callLive() const {
  return calls_.state == QLatin1String("connecting") || calls_.state == QLatin1String("active");
}

bool AppController::currentGroupCall() const {
  return chats_.currentKind == QLatin1String("group") && calls_.groupCalls.contains(chats_.currentConvId);
}

void AppController::applyCall(const api::CallInfo& info, const QString& reason) {
  const QString state = stateName(info.state());
  if (state.isEmpty()) return;
  const QString callId = qs(info.call_id());
  if (callId.isEmpty()) return;
  const bool wasLive = callLive();
  if (callId != calls_.id) {
    calls_.error.clear();
    calls_.reason.clear();
  }
  calls_.id = callId;
  calls_.state = state;
  calls_.caller = qs(info.caller());
  calls_.group = info.group();
  calls_.muted = info.muted();
  const bool ended = info.state() == api::CALL_ENDED;
  if (ended) calls_.reason = reason;
  QStringList participants;
  for (const std::string& p : info.participants()) participants.append(qs(p));
  participants_->reset(participants);
  const QString convId = qs(info.conv_id());
  if (info.group() && !ended && !calls_.groupCalls.contains(convId)) {
    calls_.groupCalls.insert(convId);
    Q_EMIT groupCallsChanged();
  }
  if (info.group() && ended && (reason == QLatin1String("ended") || reason == QLatin1String("failed"))) {
    if (calls_.groupCalls.remove(convId)) Q_EMIT groupCallsChanged();
  }
  syncCallAudio();
  if (wasLive && !callLive()) restartIdleAfterCall();
  Q_EMIT callChanged();
}

void AppController::syncCallAudio() {
  if (callLive()) {
    if (callAudio_->running()) return;
    const QString error = callAudio_->start();
    if (!error.isEmpty()) calls_.error = error;  // shown with the caller's callChanged
  } else if (callAudio_->running()) {
    callAudio_->stop();
  }
}

// Only the person's own doing holds the idle lock off. Taking part in a live call is that (the lock waits while
// it lasts and counts its time from the call's end); what others do to a call - ringing, a missed call, someone
// joining or leaving - is not, or anyone able to call the account could keep an unattended program unlocked.
void AppController::restartIdleAfterCall() { idleTimer_.start(); }

void AppController::clearCall() {
  callAudio_->stop();
  if (calls_.id.isEmpty() && calls_.state.isEmpty()) return;
  calls_.id.clear();
  calls_.state.clear();
  calls_.caller.clear();
  calls_.reason.clear();
  calls_.error.clear();
  calls_.group = false;
  calls_.muted = false;
  participants_->clear();
  Q_EMIT callChanged();
}

void AppController::setCallError(const QString& text) { setText(calls_.error, text, &AppController::callChanged); }

void AppController::dismissCall() {
  if (calls_.state == QLatin1String("ended")) clearCall();
}

void AppController::startCall() {
  if (chats_.currentConvId.isEmpty() || callLive()) return;
  const QString convId = chats_.currentConvId;
  Command cmd;
  cmd.mutable_start_call()->set_conv_id(convId.toStdString());
  send(
      cmd,
      [this, convId](const Result& r) {
        if (account_.page != Page::Main) return;
        if (r.error() == api::API_OK && r.has_call()) {
          const QString callId = qs(r.call().call_id());
          // An event may have shown the call already, or it may have ended before its result came.
          if (callId == calls_.id || calls_.ended.contains(callId)) return;
          applyCall(r.call(), QString());
          return;
        }
        setChatError(errorText(r));
        if (r.error() == api::API_NOT_FOUND && calls_.groupCalls.remove(convId)) Q_EMIT groupCallsChanged();
      },
      true);
}

void AppController::acceptCall() {
  if (calls_.state != QLatin1String("ringing")) return;
  const QString callId = calls_.id;
  Command cmd;
  cmd.mutable_accept_call()->set_call_id(callId.toStdString());
  send(
      cmd,
      [this, callId](const Result& r) {
        if (callId != calls_.id) return;
        if (r.error() == api::API_OK && r.has_call()) {
          if (calls_.state == QLatin1String("ringing") && !calls_.ended.contains(callId))
            applyCall(r.call(), QString());
          return;
        }
        setCallError(errorText(r));
      },
      true);
}

void AppController::rejectCall() {
  if (calls_.state != QLatin1String("ringing")) return;
  sendCallCommand([](Command& cmd, const std::string& id) { cmd.mutable_reject_call()->set_call_id(id); });
}

void AppController::hangup() {
  if (calls_.id.isEmpty() || calls_.state == QLatin1String("ended")) return;
  sendCallCommand([](Command& cmd, const std::string& id) { cmd.mutable_hangup()->set_call_id(id); });
}

// Rejecting and hanging up: the end arrives as an event; only a failure is shown here.
void AppController::sendCallCommand(const std::function<void(Command&, const std::string&)>& fill) {
  const QString callId = calls_.id;
  Command cmd;
  fill(cmd, callId.toStdString());
  send(
      cmd,
      [this, callId](const Result& r) {
        if (callId != calls_.id || r.error() == api::API_OK) return;
        setCallError(errorText(r));
      },
      true);
}

void AppController::setMute(bool muted) {
  if (!callLive()) return;
  const QString callId = calls_.id;
  Command cmd;
  cmd.mutable_set_mute()->set_call_id(callId.toStdString());
  cmd.mutable_set_mute()->set_muted(muted);
  send(
      cmd,
      [this, callId](const Result& r) {
        if (callId != calls_.id) return;
        if (r.error() == api::API_OK && r.has_call()) {
          setFlag(calls_.muted, r.call().muted(), &AppController::callChanged);
          return;
        }
        setCallError(errorText(r));
        // The mute toggle shows the controller's state: tell it again even when the error was already shown,
        // so that a toggle the person flipped falls back.
        Q_EMIT callChanged();
      },
      true);
}
