// Conversations and the open chat; typing, presence and read marking; the new-chat sheet and user search.

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>

#include "core/base/secret.h"
#include "desktop/app_controller.h"
#include "desktop/attachments.h"
#include "desktop/list_models.h"
#include "desktop/secrets.h"
#include "desktop/voice_notes.h"

namespace api = quorl::api::v1;
using quorl::desktop::Page;
using quorl::desktop::SubPage;

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }

// Overwrites the characters of each text before the list lets go of them; clear() alone would
// leave them readable in freed memory. Call it once the model has been given the list, because the
// list is empty afterwards.
void wipeTexts(QList<api::Message>& messages) {
  for (api::Message& m : messages) quorl::base::secureZero(*m.mutable_text());
  messages.clear();
}
}  // namespace

// ---- Conversations ----

void AppController::discardRecording() {
  // The signal goes out even when nothing was being recorded, so callers need no check of their
  // own.
  recorder_->cancel();
  chats_.recordingConvId.clear();
  Q_EMIT recordingChanged();
}

// Switches the chat pane to a conversation, or reloads the one already open. The pane is emptied
// at once and filled when the ListMessages result reaches onMessagesLoaded().
void AppController::openConversation(QString convId) {
  if (convId.isEmpty()) return;
  const auto row = convModel_->find(convId);
  // Only a real switch drops the recording, the message search and the presence text. Opening the
  // current conversation again keeps them and just loads its messages anew.
  if (convId != chats_.currentConvId) {
    discardRecording();
    clearSearch();
    // An open sheet has its own user query, which must survive; only a query typed with no sheet
    // open is reset here.
    if (chats_.subPage == SubPage::None) searchUsers(QString());
    chats_.currentPresence.clear();
    Q_EMIT presenceChanged();
  }
  chats_.currentConvId = convId;
  chats_.currentTitle = row ? row->title : QString();
  // A conversation without a row yet is treated as direct, with an empty title, and so takes the
  // fingerprint and presence path below.
  chats_.currentKind = row ? row->kind : QStringLiteral("direct");
  Q_EMIT currentConvChanged();
  // currentGroupCall() depends on the open conversation as well as on the set of marked calls, so
  // its value can change here although the set did not.
  Q_EMIT groupCallsChanged();
  // Back to the defaults, active and not the creator, so that nothing of the previous group shows.
  // The signal is sent only if one of the two differed.
  if (!chats_.currentGroupActive || chats_.currentIsCreator) {
    chats_.currentGroupActive = true;
    chats_.currentIsCreator = false;
    Q_EMIT currentGroupChanged();
  }
  setChatError(QString());
  // Emptied before the request goes out: whatever the model holds when the result arrives was
  // added since, and onMessagesLoaded() relies on that when it merges.
  msgModel_->clear();
  memberModel_->clear();

  Command cmd;
  api::ListMessages* list = cmd.mutable_list_messages();
  list->set_conv_id(convId.toStdString());
  list->set_before_ts(0);
  list->set_limit(200);
  send(
      cmd, [this, convId](const Result& r) { onMessagesLoaded(convId, r); }, false);

  if (chats_.currentKind == QLatin1String("group")) {
    refreshGroup();
  } else {
    loadFingerprint(convId);
  }
  presenceTimer_.start();
  refreshPresence();
}

void AppController::onMessagesLoaded(const QString& convId, const Result& r) {
  // Another conversation may have been opened, or this one closed, while the list was on its way;
  // its messages must not land in the wrong chat.
  if (convId != chats_.currentConvId) return;
  if (r.error() != api::API_OK) {
    setChatError(errorText(r));
    return;
  }
  // The loaded page first (a success without a list loaded nothing), then what events and sends put into
  // the model meanwhile: the model keeps one row per message, with the content of its last occurrence, so
  // the newer copies win.
  QList<api::Message> merged(r.messages().items().begin(), r.messages().items().end());
  merged.append(msgModel_->messages());
  msgModel_->reset(merged);
  // The merged list is a second holder of the message texts, so it is wiped as soon as the model
  // has been reset.
  wipeTexts(merged);
  scheduleMarkRead();
}

void AppController::closeConversation() {
  discardRecording();
  clearSearch();
  presenceTimer_.stop();
  chats_.currentPresence.clear();
  Q_EMIT presenceChanged();
  msgModel_->clear();
  memberModel_->clear();
  // With the id empty, late results of loading, sending and presence no longer match the
  // conversation they captured and leave the models alone.
  chats_.currentConvId.clear();
  chats_.currentTitle.clear();
  chats_.currentKind.clear();
  Q_EMIT currentConvChanged();
  Q_EMIT groupCallsChanged();
  if (!chats_.currentGroupActive || chats_.currentIsCreator) {
    chats_.currentGroupActive = true;
    chats_.currentIsCreator = false;
    Q_EMIT currentGroupChanged();
  }
  setChatError(QString());
}

// Merges the core's list into the rows. Nothing is removed here: a row whose conversation is
// absent from the reply stays.
void AppController::refreshConversations() {
  Command cmd;
  cmd.mutable_list_conversations();
  send(
      cmd,
      [this](const Result& r) {
        if (account_.page != Page::Main) return;
        if (r.error() != api::API_OK) {
          setChatError(errorText(r));
          return;
        }
        if (!r.has_conversations()) return;
        for (const api::Conversation& c : r.conversations().items()) {
          // On equal times the listed record is taken: against a row at 100, a record at 100
          // replaces it and one at 90 does not.
          const auto row = convModel_->find(qs(c.conv_id()));
          // A row an event made newer while the list was on its way stays as it is.
          if (!row || c.last_ts() >= row->lastTs) convModel_->upsert(c);
          // Done even when the row was kept, since the avatar version does not depend on which
          // record is newer.
          if (c.kind() == api::CONV_DIRECT) noteAvatar(qs(c.conv_id()), c.avatar_version());
        }
      },
      false);
}

// Blank text is refused, but other text is sent as typed, with its leading and trailing spaces.
void AppController::sendText(QString text) {
  if (text.trimmed().isEmpty() || chats_.currentConvId.isEmpty()) return;
  const QString convId = chats_.currentConvId;
  Command cmd;
  cmd.mutable_send_text()->set_conv_id(convId.toStdString());
  cmd.mutable_send_text()->set_text(text.toStdString());
  send(
      cmd,
      [this, convId, text](const Result& r) {
        if (account_.page != Page::Main) return;
        if (r.error() != api::API_OK) {
          setChatError(errorText(r));
          // Carries the conversation and the text, because by now another chat may be open and the
          // text has to be matched to the one it was written in.
          Q_EMIT sendFailed(convId, text);
          return;
        }
        // The model holds the open conversation only, so a message sent to one that was left
        // meanwhile is not added.
        if (convId != chats_.currentConvId) return;
        setChatError(QString());
        if (r.has_message()) msgModel_->add(r.message());
      },
      true);
}

void AppController::deleteConversation(QString convId) {
  if (convId.isEmpty()) return;
  Command cmd;
  cmd.mutable_delete_conversation()->set_conv_id(convId.toStdString());
  send(
      cmd,
      [this, convId](const Result& r) {
        // A success changes nothing here; the row and the open chat are left as they are.
        if (account_.page != Page::Main || r.error() == api::API_OK) return;
        // Decided when the result arrives, not when the command was sent: the error goes to the
        // chat only if that conversation is still open.
        if (convId == chats_.currentConvId) {
          setChatError(errorText(r));
        } else {
          setMainError(errorText(r));
        }
      },
      true);
}

void AppController::revokeMessage(QString msgId) {
  Command cmd;
  cmd.mutable_revoke_message()->set_msg_id(msgId.toStdString());
  send(
      cmd,
      [this](const Result& r) {
        if (account_.page == Page::Main && r.error() != api::API_OK) setChatError(errorText(r));
      },
      true);
}

void AppController::copyText(QString text) {
  QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
  setToast(tr("Copied"));
}

// Stickers are copied from the built-in resources without asking the core; pictures are fetched as
// an attachment first. Other kinds of message are ignored.
void AppController::copyImage(QString msgId) {
  const auto message = msgModel_->find(msgId);
  if (!message) return;
  if (message->kind() == api::MSG_STICKER) {
    const QString id = qs(message->sticker().sticker_id());
    // The id comes from the message and becomes part of a resource path, so it must be a known
    // pack sticker before the path is built.
    if (!quorl::desktop::isPackSticker(id)) return;
    const QImage image(QStringLiteral(":/stickers/%1.png").arg(id));
    if (image.isNull()) return;
    QGuiApplication::clipboard()->setImage(image, QClipboard::Clipboard);
    setToast(tr("Image copied"));
    return;
  }
  if (message->kind() != api::MSG_IMAGE) return;
  Command cmd;
  cmd.mutable_get_attachment()->set_msg_id(msgId.toStdString());
  send(
      cmd,
      [this, visit = mainVisit()](const Result& r) {
        // Locked or signed out meanwhile: the picture must not reach the clipboard.
        if (!onMainVisit(visit)) return;
        if (r.error() != api::API_OK || !r.has_attachment()) {
          setChatError(errorText(r));
          return;
        }
        QByteArray bytes = QByteArray::fromStdString(r.attachment().data());
        const QImage image = QImage::fromData(bytes);
        // The image has been decoded into its own memory, so the encoded bytes can be wiped before
        // it is used, and on the failure path too.
        quorl::desktop::wipe(bytes);
        if (image.isNull()) {
          setChatError(tr("Cannot read the image"));
          return;
        }
        QGuiApplication::clipboard()->setImage(image, QClipboard::Clipboard);
        setToast(tr("Image copied"));
      },
      false);
}

void AppController::searchMessages(QString query) {
  const QString trimmed = query.trimmed();
  chats_.searchQuery = trimmed;
  chats_.searching = !trimmed.isEmpty();
  // Raised for an empty query too, so a reply still on its way cannot refill the cleared list. If
  // "a" is sent as generation 1 and "ab" as 2, the reply for "a" is dropped whichever comes first.
  const quint64 generation = ++chats_.searchGeneration;
  Q_EMIT searchChanged();
  if (trimmed.isEmpty() || chats_.currentConvId.isEmpty()) {
    searchModel_->clear();
    return;
  }
  Command cmd;
  api::SearchMessages* search = cmd.mutable_search_messages();
  search->set_conv_id(chats_.currentConvId.toStdString());
  search->set_query(trimmed.toStdString());
  search->set_limit(100);
  send(
      cmd,
      [this, generation](const Result& r) {
        if (generation != chats_.searchGeneration) return;
        if (r.error() != api::API_OK) {
          setChatError(errorText(r));
          return;
        }
        QList<api::Message> hits(r.messages().items().begin(), r.messages().items().end());
        searchModel_->reset(hits);
        wipeTexts(hits);
      },
      false);
}

void AppController::clearSearch() {
  // Raised even when no search is showing, to make pending replies stale; the signal below is sent
  // only if something visible changed.
  ++chats_.searchGeneration;
  searchModel_->clear();
  if (chats_.searching || !chats_.searchQuery.isEmpty()) {
    chats_.searching = false;
    chats_.searchQuery.clear();
    Q_EMIT searchChanged();
  }
}

// ---- Typing, presence and read marking ----

void AppController::scheduleMarkRead() {
  if (!chats_.currentConvId.isEmpty()) markReadTimer_.start();
}

void AppController::markCurrentRead() {
  // Checked again because the chat may have been closed or the program locked since the timer was
  // started.
  if (chats_.currentConvId.isEmpty() || account_.page != Page::Main) return;
  // Messages count as read only while the application is active. The offscreen platform is let
  // through whatever its state.
  const bool visible = QGuiApplication::applicationState() == Qt::ApplicationActive ||
                       QGuiApplication::platformName() == QLatin1String("offscreen");
  if (!visible) return;
  Command cmd;
  cmd.mutable_mark_read()->set_conv_id(chats_.currentConvId.toStdString());
  send(cmd, nullptr, false);
}

void AppController::composerEdited(QString text) {
  if (chats_.currentKind != QLatin1String("direct") || chats_.currentConvId.isEmpty() || !account_.connected) return;
  Command cmd;
  cmd.mutable_set_typing()->set_conv_id(chats_.currentConvId.toStdString());
  // Text of spaces only reports that typing has stopped, in line with sendText(), which would not
  // send it.
  cmd.mutable_set_typing()->set_typing(!text.trimmed().isEmpty());
  send(cmd, nullptr, false);
}

void AppController::setPeerTyping(const QString& convId, bool typing) {
  if (!typing) {
    if (chats_.peerTyping.remove(convId) > 0) Q_EMIT typingChanged();
    return;
  }
  // Looked up before the insert, which would make it true every time. A repeated notice only moves
  // the expiry and sends no signal.
  const bool known = chats_.peerTyping.contains(convId);
  // The value is the expiry on typingClock: a notice at 12000 ms lasts until 17000 ms unless
  // another one extends it.
  chats_.peerTyping.insert(convId, chats_.typingClock.elapsed() + 5000);
  // A running timer is not restarted, or steady notices from one person would keep putting off the
  // pruning of the others.
  if (!typingTimer_.isActive()) typingTimer_.start();
  if (!known) Q_EMIT typingChanged();
}

void AppController::pruneTyping() {
  const qint64 now = chats_.typingClock.elapsed();
  const auto removed =
      chats_.peerTyping.removeIf([now](QHash<QString, qint64>::iterator it) { return it.value() <= now; });
  // Also stops the timer after setPeerTyping() removed the last entry itself; nothing is pruned
  // then, so no signal follows.
  if (chats_.peerTyping.isEmpty()) typingTimer_.stop();
  if (removed > 0) Q_EMIT typingChanged();
}

void AppController::refreshPresence() {
  if (chats_.currentKind != QLatin1String("direct") || chats_.currentConvId.isEmpty() || !account_.connected) return;
  const QString convId = chats_.currentConvId;
  Command cmd;
  // In a direct conversation the conversation id is the other person's username.
  cmd.mutable_get_presence()->add_usernames(convId.toStdString());
  send(
      cmd,
      [this, convId](const Result& r) {
        if (convId != chats_.currentConvId || !r.has_presence() || r.presence().items_size() == 0) return;
        QString text;
        switch (r.presence().items(0).state()) {
          case api::PRESENCE_ONLINE:
            text = QStringLiteral("online");
            break;
          case api::PRESENCE_RECENTLY:
            text = QStringLiteral("recently");
            break;
          case api::PRESENCE_WITHIN_WEEK:
            text = QStringLiteral("week");
            break;
          case api::PRESENCE_LONG_AGO:
            text = QStringLiteral("long_ago");
            break;
          default:
            text = QStringLiteral("unknown");
            break;
        }
        setText(chats_.currentPresence, text, &AppController::presenceChanged);
      },
      false);
}

// ---- New chat and user search ----

void AppController::showNewChat() {
  setText(chats_.newchatError, QString(), &AppController::newchatErrorChanged);
  setSubPage(SubPage::NewChat);
}

void AppController::closeSubPage() { setSubPage(SubPage::None); }

void AppController::searchUsers(QString query) {
  chats_.userSearchQuery = query.trimmed();
  // Remembers where the query was typed, so that runUserSearch() does not send it after the person
  // moved to another sheet.
  chats_.userSearchSheet = chats_.subPage;
  // Replies to the previous query become stale at once, not only when the timer fires and the new
  // request is sent.
  ++chats_.userSearchGeneration;
  if (!chats_.userSearchQuery.isEmpty()) {
    userSearchTimer_.start();
    return;
  }
  userSearchTimer_.stop();
  setNewchatSuggestions({});
}

void AppController::runUserSearch() {
  const bool searchingSheet =
      chats_.subPage == SubPage::None || chats_.subPage == SubPage::NewChat || chats_.subPage == SubPage::NewGroup;
  if (chats_.subPage != chats_.userSearchSheet || chats_.userSearchQuery.isEmpty() || !searchingSheet) return;
  const quint64 generation = chats_.userSearchGeneration;
  const SubPage sheet = chats_.subPage;
  Command cmd;
  cmd.mutable_search_users()->set_query(chats_.userSearchQuery.toStdString());
  send(
      cmd,
      [this, generation, sheet](const Result& r) {
        if (generation != chats_.userSearchGeneration || sheet != chats_.subPage) return;
        QVariantList list;
        // A failed search gives an empty list, not an error text.
        if (r.error() == api::API_OK && r.has_users()) {
          for (const std::string& name : r.users().usernames()) {
            list.append(QVariantMap{{QStringLiteral("username"), qs(name)}});
          }
        }
        setNewchatSuggestions(list);
      },
      false);
}

void AppController::setNewchatSuggestions(const QVariantList& list) {
  if (list == chats_.newchatSuggestions) return;
  chats_.newchatSuggestions = list;
  Q_EMIT newchatSuggestionsChanged();
}

void AppController::startDirect(QString username) {
  const QString name = username.trimmed();
  if (name.isEmpty()) {
    setText(chats_.newchatError, tr("username required"), &AppController::newchatErrorChanged);
    return;
  }
  setText(chats_.newchatError, QString(), &AppController::newchatErrorChanged);
  Command cmd;
  cmd.mutable_start_direct()->set_username(name.toStdString());
  sendOpeningConversation(cmd, chats_.newchatError, &AppController::newchatErrorChanged);
}

// The error is held by reference until the result arrives, so it must be a member of the
// controller, as in startDirect(); a local variable would be gone by then.
void AppController::sendOpeningConversation(Command& cmd, QString& error, Signal errorChanged) {
  const quint64 generation = chats_.subPageGeneration;
  send(
      cmd,
      [this, generation, &error, errorChanged](const Result& r) {
        // If the sheet generation moved on while waiting, the result is dropped and does not pull
        // the person into a conversation.
        if (account_.page != Page::Main || generation != chats_.subPageGeneration) return;
        if (r.error() == api::API_OK && r.has_conversation()) {
          // The row must exist before openConversation(), which reads title and kind from it;
          // without it a group would open untitled and as direct.
          convModel_->upsert(r.conversation());
          // Closed first, because openConversation() resets the user search only when no sheet is
          // open.
          setSubPage(SubPage::None);
          openConversation(qs(r.conversation().conv_id()));
        } else {
          setText(error, errorText(r), errorChanged);
        }
      },
      true);
}
