// What the core library reports on its own: each event is dispatched by its case, most only while the main
// page is shown (what another page drops is reloaded on entering the main page).

#include <algorithm>

#include "desktop/app_controller.h"
#include "desktop/list_models.h"

namespace api = quorl::api::v1;
using quorl::desktop::Page;

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }

QString syncToken(const api::HistorySyncProgress& p) {
  if (p.complete()) return QStringLiteral("synced");
  if (p.waiting()) return QStringLiteral("waiting for another device");
  return QStringLiteral("syncing %1/%2").arg(QString::number(p.done()), QString::number(p.total()));
}
}  // namespace

void AppController::onEvent(const Event& event) {
  const bool onMain = account_.page == Page::Main;
  switch (event.body_case()) {
    case Event::kLockState: {
      // A lock that the core made itself (a failed password change locks the account) shows the count too.
      const bool unlockShown = account_.page == Page::Unlock;
      applyState(event.lock_state().state());
      if (!unlockShown && account_.page == Page::Unlock) askRemainingAttempts();
      break;
    }
    case Event::kConnection:
      setFlag(account_.connected, event.connection().connected(), &AppController::connectedChanged);
      break;
    case Event::kHistorySync:
      setText(account_.syncStatus, syncToken(event.history_sync()), &AppController::syncStatusChanged);
      break;
    case Event::kSearchIndex: {
      // Only while an unlock is under way on its page: a report that comes after the unlock's answer is stale.
      const api::SearchIndexProgress& p = event.search_index();
      if (account_.page != Page::Unlock || !busy() || p.total() == 0) break;
      setSearchIndexPercent(static_cast<int>(std::min<uint64_t>(p.done(), p.total()) * 100 / p.total()));
      break;
    }
    case Event::kWiped:
      applyState(api::STATE_WIPED);
      break;
    case Event::kMessageAdded: {
      if (!onMain) break;
      const api::Message& m = event.message_added().message();
      const QString convId = qs(m.conv_id());
      if (!m.mine()) setPeerTyping(convId, false);
      if (!chats_.currentConvId.isEmpty() && convId == chats_.currentConvId) {
        msgModel_->add(m);
        if (!m.mine()) scheduleMarkRead();
      }
      break;
    }
    case Event::kTyping:
      if (onMain) setPeerTyping(qs(event.typing().conv_id()), event.typing().typing());
      break;
    case Event::kMessageUpdated: {
      if (!onMain) break;
      const api::Message& m = event.message_updated().message();
      if (qs(m.conv_id()) == chats_.currentConvId) msgModel_->update(m);
      searchModel_->update(m);
      break;
    }
    case Event::kAttachmentProgress: {
      const api::AttachmentProgress& p = event.attachment_progress();
      if (!onMain || p.total() == 0) break;
      msgModel_->setProgress(qs(p.msg_id()),
                             std::min(1.0, static_cast<double>(p.done()) / static_cast<double>(p.total())));
      break;
    }
    case Event::kProfileUpdated:
      if (onMain) noteAvatar(qs(event.profile_updated().username()), event.profile_updated().avatar_version());
      break;
    case Event::kConversationUpdated: {
      if (!onMain) break;
      const api::Conversation& c = event.conversation_updated().conversation();
      const QString convId = qs(c.conv_id());
      convModel_->upsert(c);
      if (c.kind() == api::CONV_DIRECT) noteAvatar(convId, c.avatar_version());
      const auto row = convModel_->find(convId);
      const QString title = row ? row->title : QString();  // as the list shows it
      if (convId == chats_.currentConvId && title != chats_.currentTitle) {
        chats_.currentTitle = title;
        Q_EMIT currentConvChanged();
      }
      break;
    }
    case Event::kMessageDeleted: {
      if (!onMain) break;
      const QString msgId = qs(event.message_deleted().msg_id());
      if (qs(event.message_deleted().conv_id()) == chats_.currentConvId) msgModel_->remove(msgId);
      searchModel_->remove(msgId);
      break;
    }
    case Event::kConversationDeleted: {
      if (!onMain) break;
      const QString convId = qs(event.conversation_deleted().conv_id());
      convModel_->remove(convId);
      if (convId == chats_.currentConvId) closeConversation();
      break;
    }
    case Event::kGroupUpdated: {
      if (!onMain) break;
      const api::GroupInfo& g = event.group_updated().group();
      if (!chats_.currentConvId.isEmpty() && qs(g.group_id()) == chats_.currentConvId) applyGroup(g);
      break;
    }
    case Event::kIncomingCall: {
      if (!onMain || callLive()) break;
      const api::CallInfo& call = event.incoming_call().call();
      if (calls_.state == QLatin1String("ringing") && qs(call.call_id()) != calls_.id) break;
      applyCall(call, QString());
      break;
    }
    case Event::kCallState: {
      if (!onMain) break;
      const api::CallInfo& call = event.call_state().call();
      const QString reason = qs(event.call_state().reason());
      const QString callId = qs(call.call_id());
      if (call.state() == api::CALL_ENDED) calls_.ended.insert(callId);
      if (callId == calls_.id) {
        applyCall(call, reason);
      } else if (call.state() == api::CALL_CONNECTING || call.state() == api::CALL_ACTIVE) {
        applyCall(call, QString());  // a call accepted or joined here becomes the current one
      } else if (call.state() == api::CALL_ENDED && call.group() &&
                 (reason == QLatin1String("failed") || reason == QLatin1String("ended"))) {
        if (calls_.groupCalls.remove(qs(call.conv_id()))) Q_EMIT groupCallsChanged();
      }
      break;
    }
    case Event::kCallParticipants: {
      if (!onMain) break;
      const api::CallInfo& call = event.call_participants().call();
      if (qs(call.call_id()) == calls_.id) applyCall(call, calls_.reason);
      break;
    }
    case Event::kError:
      routeErrorEvent(event.error());
      break;
    case Event::kDeviceAdded:
      onDeviceAdded(event.device_added());
      break;
    case Event::BODY_NOT_SET:
      break;
  }
}
