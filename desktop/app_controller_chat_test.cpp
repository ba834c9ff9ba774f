// The conversation list and the open chat, the event dispatch, message and user search, typing, presence
// and read marking.

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QSignalSpy>
#include <QtTest>

#include "desktop/list_models.h"
#include "desktop/testing/test_support.h"

using namespace testing;

namespace {

// Calling mutable_messages() even for an empty initializer leaves the list present but empty. That
// differs from a bare ok(), which is a success with no list at all; openingAConversation relies on
// the difference.
api::Result messages(std::initializer_list<api::Message> items) {
  api::Result r;
  auto* list = r.mutable_messages();
  for (const auto& m : items) *list->add_items() = m;
  return r;
}

// Rows keep the order of the initializer, so a test can hand the controller a list in whatever
// order it wants sorted or merged.
api::Result conversations(std::initializer_list<api::Conversation> items) {
  api::Result r;
  auto* list = r.mutable_conversations();
  for (const auto& c : items) *list->add_items() = c;
  return r;
}

// A 4×3 red picture as PNG bytes.
QByteArray redPng() {
  QImage picture(4, 3, QImage::Format_RGB32);
  picture.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  // The buffer writes straight into png and has to be open for writing before save(), otherwise
  // the returned array stays empty.
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  return png;
}

api::Event added(const api::Message& m) {
  api::Event e;
  *e.mutable_message_added()->mutable_message() = m;
  return e;
}

api::Event updated(const api::Message& m) {
  api::Event e;
  *e.mutable_message_updated()->mutable_message() = m;
  return e;
}

// Carries the whole conversation, so a test changes a title or time by sending the full row again
// under the same id.
api::Event convUpdated(const api::Conversation& c) {
  api::Event e;
  *e.mutable_conversation_updated()->mutable_conversation() = c;
  return e;
}

api::Event typing(const std::string& conv, bool on) {
  api::Event e;
  e.mutable_typing()->set_conv_id(conv);
  e.mutable_typing()->set_typing(on);
  return e;
}

api::Event connection(bool up) {
  api::Event e;
  e.mutable_connection()->set_connected(up);
  return e;
}

// One builder for two kinds of event: with incoming set, the call travels as incoming_call,
// otherwise as call_state. The defaults give a direct call with no reason.
api::Event callEvent(const std::string& id, api::CallState state, const std::string& reason = {}, bool group = false,
                     bool incoming = false) {
  api::Event e;
  api::CallInfo* info = incoming ? e.mutable_incoming_call()->mutable_call() : e.mutable_call_state()->mutable_call();
  info->set_call_id(id);
  // The conversation is fixed by the group flag, so a test that checks the group mark has to open
  // g-1, and each direct call belongs to bob.
  info->set_conv_id(group ? "g-1" : "bob");
  info->set_group(group);
  info->set_state(state);
  // Only the call_state event has a reason; an incoming one must not reach for
  // mutable_call_state(), so a reason passed along with incoming is ignored.
  if (!incoming) e.mutable_call_state()->set_reason(reason);
  return e;
}

// Reads the first role after Qt::UserRole through the generic model interface, which lets one
// helper serve the message, conversation and search models. Each of them has to keep its id in
// that role. A null or non-model object would crash here.
QStringList ids(QObject* model) {
  auto* m = qobject_cast<QAbstractItemModel*>(model);
  QStringList out;
  for (int i = 0; i < m->rowCount(); ++i) out << m->index(i, 0).data(Qt::UserRole + 1).toString();
  return out;
}

QString textOf(QObject* model, int row) {
  return qobject_cast<QAbstractItemModel*>(model)->index(row, 0).data(MessageModel::TextRole).toString();
}

// A controller on the main page whose list loads return nothing.
struct MainFixture : ControllerFixture {
  MainFixture() {
    // The standing reply is set before the start, so it is in place for the first conversation a
    // test opens. Tests that need other content queue a reply on top of it.
    fc::setReply(kListMessages, ok(messages({})));
    startAt(api::STATE_UNLOCKED);
  }
};

}  // namespace

// Each test builds its own fixture. The races share one pattern: hold a command, queue its reply,
// make the call, wait until the request is held, change the controller's state, then release and
// settle. Holding has to come before the call, or the answer could arrive before the state
// changes. The clipboard belongs to the whole process and outlives a fixture.
class ChatTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // A message that arrives while the conversation loads is in the list exactly once, as the event had it.
  void messageAddedBeforeTheListLoads() {
    MainFixture f;
    fc::hold(kListMessages);
    fc::queueReply(kListMessages, ok(messages({message("m1", "bob", 10), message("m2", "bob", 20, "loaded")})));
    f.app->openConversation("bob");
    QVERIFY(fc::waitHeld(kListMessages, 1, 5s));
    f.emitEvent(added(message("m2", "bob", 20, "from event")));
    QVERIFY(fc::waitEventsDelivered(5s));
    // The event's row has to be in the model while the load is still held; this single row is m2,
    // and it proves that the release below merges into a list that is not empty.
    QVERIFY(waitFor([&] { return ids(f.app->msgModel()).size() == 1; }));
    fc::release(kListMessages);
    QVERIFY(f.settle());
    // The loaded m1 (time 10) goes in front of m2 (time 20), and the second m2 is folded into the
    // existing row. For messages the event's copy wins at equal times, unlike conversations in
    // listRefreshNeverOverwritesNewerRows.
    QCOMPARE(ids(f.app->msgModel()), (QStringList{"m1", "m2"}));
    QCOMPARE(textOf(f.app->msgModel(), 1), QString("from event"));
  }

  void staleListIsDropped() {
    MainFixture f;
    fc::hold(kListMessages);
    // Replies are handed out in the order of the requests, so bob's load gets b1 and carol's gets
    // c1.
    fc::queueReply(kListMessages, ok(messages({message("b1", "bob", 10)})));
    fc::queueReply(kListMessages, ok(messages({message("c1", "carol", 10)})));
    f.app->openConversation("bob");
    f.app->openConversation("carol");
    QVERIFY(fc::waitHeld(kListMessages, 1, 5s));
    // Both answers come after carol became current. If bob's were applied by arrival alone, b1
    // would show up in carol's chat.
    fc::release(kListMessages);
    QVERIFY(f.settle());
    QCOMPARE(f.app->currentConvId(), QString("carol"));
    QCOMPARE(ids(f.app->msgModel()), QStringList{"c1"});
  }

  void openingAConversation() {
    MainFixture f;
    api::Conversation group = conversation("g-1", 5, "<b>Team</b>", api::CONV_GROUP);
    f.emitEvent(convUpdated(group));
    QVERIFY(f.settle());
    // The spy starts after the group's row has settled, so it counts only the changes made by
    // opening conversations.
    QSignalSpy conv(f.app.get(), &AppController::currentConvChanged);
    f.app->openConversation("g-1");
    QCOMPARE(f.app->currentTitle(), QString("<b>Team</b>"));  // plain text, as it came
    QCOMPARE(f.app->currentKind(), QString("group"));
    fc::setReply(kListMessages, ok());  // a success without a list loads nothing and is no error
    f.app->openConversation("nobody");  // no row: empty title, direct
    QCOMPARE(f.app->currentTitle(), QString());
    QCOMPARE(f.app->currentKind(), QString("direct"));
    // An empty id is ignored and does not close the chat: nobody stays current, and the signal
    // count stays at two, one for g-1 and one for nobody.
    f.app->openConversation("");
    QCOMPARE(f.app->currentConvId(), QString("nobody"));
    QCOMPARE(conv.count(), 2);
    QVERIFY(f.settle());
    QCOMPARE(f.app->chatError(), QString());
    QCOMPARE(sent(kListMessages).back().list_messages().limit(), 200u);
  }

  void sendingText() {
    MainFixture f;
    // Neither this call nor the one with only whitespace may produce a request, which is why the
    // count below is still zero after settling.
    f.app->sendText("hello");  // no conversation open
    f.app->openConversation("bob");
    f.app->sendText("  \n ");
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kSendText), size_t(0));

    api::Result stored;
    *stored.mutable_message() = message("m1", "bob", 30, "  hi  ", true);
    fc::queueReply(kSendText, ok(stored));
    f.app->sendText("  hi  ");
    QVERIFY(f.settle());
    // Trimming only decides whether there is anything to send; the text itself goes out with its
    // outer spaces intact.
    QCOMPARE(sent(kSendText).at(0).send_text().text(), std::string("  hi  "));
    // The new row has the id from the reply, so the message enters the list as the backend stored
    // it.
    QCOMPARE(ids(f.app->msgModel()), QStringList{"m1"});

    // A failure is reported with the text as typed and the conversation of the moment it was sent.
    QSignalSpy failed(f.app.get(), &AppController::sendFailed);
    fc::hold(kSendText);
    fc::queueReply(kSendText, failure(api::API_FORBIDDEN, "forbidden: verify recipient identity before sending"));
    f.app->sendText(" again");
    QVERIFY(fc::waitHeld(kSendText, 1, 5s));
    // Switching while the send is held separates the conversation of the request from the current
    // one. The signal must still name bob, so the id has to be captured at the time of the call.
    f.app->openConversation("carol");
    fc::release(kSendText);
    QVERIFY(f.settle());
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QString("bob"));
    QCOMPARE(failed.at(0).at(1).toString(), QString(" again"));
    QCOMPARE(f.app->chatError(), QString("forbidden: verify recipient identity before sending"));

    // A success for a conversation that is no longer open adds nothing.
    fc::hold(kSendText);
    fc::queueReply(kSendText, ok(stored));
    // This goes to carol, yet the queued reply holds a message of bob, who is open again when it
    // arrives. The list must stay empty, so what counts is the conversation the text was sent to
    // and not the one named in the reply.
    f.app->sendText("x");
    QVERIFY(fc::waitHeld(kSendText, 1, 5s));
    f.app->openConversation("bob");
    fc::release(kSendText);
    QVERIFY(f.settle());
    QCOMPARE(ids(f.app->msgModel()), QStringList{});
  }

  void listRefreshNeverOverwritesNewerRows() {
    // The plain fixture is used because the conversation list has to be held during the start
    // itself; MainFixture would already have loaded it.
    ControllerFixture f;
    fc::queueReply(kStatus, ok(statusResult(api::STATE_UNLOCKED)));
    fc::hold(kListConversations);
    fc::queueReply(kListConversations,
                   ok(conversations({conversation("bob", 40, "old title"), conversation("carol", 30),
                                     conversation("dave", 20, "listed")})));
    f.app->start();
    // The list is requested only once the status answer has been handled, so this polls with a
    // zero wait inside waitFor instead of blocking in waitHeld.
    QVERIFY(waitFor([] { return fc::waitHeld(kListConversations, 1, 0ms); }));
    QVERIFY(waitFor([&] { return f.app->page() == QLatin1String("main"); }));
    // Three cases meet the held list: bob at 50 is newer than the listed 40, dave at 20 ties with
    // the listed 20, and erin is not in the list at all.
    f.emitEvent(convUpdated(conversation("bob", 50, "new title")));
    f.emitEvent(convUpdated(conversation("dave", 20, "from event")));
    f.emitEvent(convUpdated(conversation("erin", 10)));
    QVERIFY(fc::waitEventsDelivered(5s));
    QVERIFY(waitFor([&] { return ids(f.app->convModel()).size() == 3; }));
    fc::release(kListConversations);
    QVERIFY(f.settle());
    // Newest first after the merge: bob 50, carol 30, dave 20, erin 10. A refresh adds and updates
    // rows but does not remove erin, whom only an event has announced.
    QCOMPARE(ids(f.app->convModel()), (QStringList{"bob", "carol", "dave", "erin"}));
    auto* model = qobject_cast<ConversationModel*>(f.app->convModel());
    QCOMPARE(model->find("bob")->title, QString("new title"));  // newer than the list
    QCOMPARE(model->find("dave")->title, QString("listed"));    // equal times: the list wins
  }

  void eventsOffTheMainPage() {
    ControllerFixture f;
    // While locked, message, typing and call events must leave no trace, whereas the connection
    // state is kept up to date.
    QVERIFY(f.startAt(api::STATE_LOCKED));
    QSignalSpy typingSpy(f.app.get(), &AppController::typingChanged);
    QSignalSpy calls(f.app.get(), &AppController::callChanged);
    f.emitEvent(added(message("m1", "bob", 1)));
    f.emitEvent(typing("bob", true));
    f.emitEvent(callEvent("c1", api::CALL_RINGING, {}, false, true));
    f.emitEvent(connection(true));  // handled on any page
    QVERIFY(f.settle());
    QCOMPARE(typingSpy.count(), 0);
    QCOMPARE(calls.count(), 0);
    QVERIFY(f.app->typingConvs().isEmpty());
    QVERIFY(f.app->connected());
  }

  void messageEvents() {
    MainFixture f;
    f.app->openConversation("bob");
    f.emitEvent(typing("carol", true));
    f.emitEvent(typing("bob", true));
    f.emitEvent(typing("bob", true));  // a renewed deadline
    QVERIFY(f.settle());
    // Three typing events give two entries: the second one for bob renews his entry and does not
    // add another.
    QCOMPARE(f.app->typingConvs().size(), 2);

    QSignalSpy typingSpy(f.app.get(), &AppController::typingChanged);
    f.emitEvent(added(message("x1", "carol", 5)));              // another conversation: stops its typing only
    f.emitEvent(added(message("x2", "bob", 6, "mine", true)));  // own: typing stays
    f.emitEvent(typing("dave", false));                         // nothing to remove
    QVERIFY(f.settle());
    // The one signal is for carol's removal. Her message x1 stays out of the model because bob is
    // open.
    QCOMPARE(typingSpy.count(), 1);
    QCOMPARE(f.app->typingConvs(), QStringList{"bob"});
    QCOMPARE(ids(f.app->msgModel()), QStringList{"x2"});

    // Updates and deletions reach the search hits whatever conversation is open.
    api::Result hits = messages({message("s1", "carol", 1, "old")});
    // The hit belongs to carol while bob is open, so the update and the deletion below can reach
    // it only through the search model.
    fc::queueReply(kSearchMessages, ok(hits));
    f.app->searchMessages("old");
    QVERIFY(f.settle());
    f.emitEvent(updated(message("s1", "carol", 1, "new")));
    QVERIFY(f.settle());
    QCOMPARE(textOf(f.app->searchModel(), 0), QString("new"));
    api::Event deleted;
    deleted.mutable_message_deleted()->set_conv_id("carol");
    deleted.mutable_message_deleted()->set_msg_id("s1");
    f.emitEvent(deleted);
    QVERIFY(f.settle());
    QCOMPARE(ids(f.app->searchModel()), QStringList{});

    api::Event progress;
    progress.mutable_attachment_progress()->set_msg_id("x2");
    progress.mutable_attachment_progress()->set_done(512);
    f.emitEvent(progress);  // total 0: ignored
    QVERIFY(f.settle());
    auto* model = qobject_cast<QAbstractItemModel*>(f.app->msgModel());
    // A row without progress reads -1, which keeps it apart from a transfer at 0. With a total of
    // zero there is no fraction to compute, so the row keeps that value.
    QCOMPARE(model->index(0, 0).data(MessageModel::ProgressRole).toDouble(), -1.0);
    progress.mutable_attachment_progress()->set_total(2048);
    // The same event object still has 512 done, so the fraction is 512 / 2048 = 0.25.
    f.emitEvent(progress);
    QVERIFY(f.settle());
    QCOMPARE(model->index(0, 0).data(MessageModel::ProgressRole).toDouble(), 0.25);
  }

  void statusEvents_data() {
    QTest::addColumn<bool>("complete");
    QTest::addColumn<bool>("waiting");
    QTest::addColumn<QString>("token");
    // The rows fix the precedence: complete beats waiting, and waiting beats the counts. The last
    // row sets both flags and must still read synced, although done is 3 of 10.
    QTest::newRow("syncing") << false << false << "syncing 3/10";
    QTest::newRow("waiting") << false << true << "waiting for another device";
    QTest::newRow("complete") << true << true << "synced";
  }
  void statusEvents() {
    QFETCH(bool, complete);
    QFETCH(bool, waiting);
    QFETCH(QString, token);
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_LOCKED));  // any page
    QSignalSpy sync(f.app.get(), &AppController::syncStatusChanged);
    QSignalSpy conn(f.app.get(), &AppController::connectedChanged);
    api::Event e;
    auto* p = e.mutable_history_sync();
    p->set_done(3);
    p->set_total(10);
    p->set_waiting(waiting);
    p->set_complete(complete);
    f.emitEvent(e);
    // Sending the identical event twice must signal once, so views bound to the status are not
    // refreshed for nothing.
    f.emitEvent(e);
    f.emitEvent(connection(false));  // the value already held
    QVERIFY(f.settle());
    QCOMPARE(f.app->syncStatus(), token);
    QCOMPARE(sync.count(), 1);
    QCOMPARE(conn.count(), 0);
  }

  void conversationEvents() {
    MainFixture f;
    f.emitEvent(convUpdated(conversation("bob", 10, "Bob")));
    QVERIFY(f.settle());
    f.app->openConversation("bob");
    QSignalSpy conv(f.app.get(), &AppController::currentConvChanged);
    f.emitEvent(convUpdated(conversation("bob", 20, "Bobby")));
    // Only the time moves from 20 to 30 here. The title is the same, so currentConvChanged stays
    // at the one signal from the rename.
    f.emitEvent(convUpdated(conversation("bob", 30, "Bobby")));
    QVERIFY(f.settle());
    QCOMPARE(f.app->currentTitle(), QString("Bobby"));
    QCOMPARE(conv.count(), 1);

    api::Event gone;
    gone.mutable_conversation_deleted()->set_conv_id("bob");
    f.emitEvent(gone);
    QVERIFY(f.settle());
    QCOMPARE(ids(f.app->convModel()), QStringList{});
    // Deleting the open conversation also closes it; otherwise the chat would point at an id that
    // has no row.
    QCOMPARE(f.app->currentConvId(), QString());
  }

  void callEvents() {
    MainFixture f;
    f.emitEvent(callEvent("c1", api::CALL_RINGING, {}, false, true));
    f.emitEvent(callEvent("c2", api::CALL_RINGING, {}, false, true));  // the first ringing call stays
    QVERIFY(f.settle());
    QCOMPARE(f.app->callState(), QString("ringing"));

    // A call_state event with a new id replaces a call that is merely ringing. Once the current
    // call is live, another incoming one no longer takes its place.
    f.emitEvent(callEvent("c3", api::CALL_CONNECTING));                // joined here: becomes the current call
    f.emitEvent(callEvent("c4", api::CALL_RINGING, {}, false, true));  // ignored while live
    QVERIFY(f.settle());
    QCOMPARE(f.app->callState(), QString("connecting"));
    QVERIFY(f.app->callLive());

    f.emitEvent(callEvent("c3", api::CALL_ENDED, "hangup"));
    QVERIFY(f.settle());
    // An ended call stays in place with its reason until dismissCall() clears it, so the reason
    // can still be shown.
    QCOMPARE(f.app->callReason(), QString("hangup"));
    f.app->dismissCall();
    QCOMPARE(f.app->callState(), QString());

    // A group call that goes on after someone leaves keeps its mark; one that ended loses it.
    f.emitEvent(convUpdated(conversation("g-1", 1, "Team", api::CONV_GROUP)));
    QVERIFY(f.settle());
    f.app->openConversation("g-1");
    f.emitEvent(callEvent("g1", api::CALL_ACTIVE, {}, true));
    QVERIFY(f.settle());
    QVERIFY(f.app->currentGroupCall());
    f.app->dismissCall();
    // Both endings carry CALL_ENDED, so the state alone cannot tell whether the group call goes
    // on. The reason decides: hangup keeps the mark on the conversation, ended removes it.
    f.emitEvent(callEvent("g1", api::CALL_ENDED, "hangup", true));
    QVERIFY(f.settle());
    QVERIFY(f.app->currentGroupCall());
    f.emitEvent(callEvent("g1", api::CALL_ENDED, "ended", true));
    QVERIFY(f.settle());
    QVERIFY(!f.app->currentGroupCall());
  }

  void messageSearch() {
    MainFixture f;
    QSignalSpy search(f.app.get(), &AppController::searchChanged);
    f.app->clearSearch();  // nothing set: no signal
    QCOMPARE(search.count(), 0);
    f.app->openConversation("bob");
    // The reply lists the newest hit first, while the model sorts by time: h1 (time 1) comes
    // before h2 (time 2).
    fc::queueReply(kSearchMessages, ok(messages({message("h2", "bob", 2), message("h1", "bob", 1)})));
    f.app->searchMessages("  cat ");
    QVERIFY(f.app->searching());
    QCOMPARE(f.app->searchQuery(), QString("cat"));
    QVERIFY(f.settle());
    QCOMPARE(sent(kSearchMessages).at(0).search_messages().query(), std::string("cat"));
    QCOMPARE(sent(kSearchMessages).at(0).search_messages().limit(), 100u);
    QCOMPARE(ids(f.app->searchModel()), (QStringList{"h1", "h2"}));

    f.app->searchMessages("   ");
    QVERIFY(!f.app->searching());
    QCOMPARE(ids(f.app->searchModel()), QStringList{});
    // One signal for the new query and one for clearing it with a blank query; the arrival of the
    // hits adds none.
    QCOMPARE(search.count(), 2);

    fc::hold(kSearchMessages);
    f.app->searchMessages("dog");
    QVERIFY(fc::waitHeld(kSearchMessages, 1, 5s));
    // Clearing while the request is held leaves no query for the answer to belong to.
    f.app->clearSearch();
    fc::release(kSearchMessages);
    QVERIFY(f.settle());
    QCOMPARE(ids(f.app->searchModel()), QStringList{});  // the late answer is dropped
  }

  void userSearch() {
    MainFixture f;
    auto users = [](std::initializer_list<const char*> names) {
      api::Result r;
      for (const char* n : names) r.mutable_users()->add_usernames(n);
      return ok(r);
    };
    fc::setReply(kSearchUsers, users({"bob", "bobby"}));
    f.app->showNewChat();
    // Three calls in quick succession become one request with the last text, trimmed to bob.
    f.app->searchUsers("b");
    f.app->searchUsers("bo");
    f.app->searchUsers(" bob ");
    // The request leaves only after a short delay, so the test first waits for it to be sent and
    // then settles its answer.
    QVERIFY(waitFor([] { return sentCount(kSearchUsers) == 1; }));
    QVERIFY(f.settle());
    QCOMPARE(sent(kSearchUsers).at(0).search_users().query(), std::string("bob"));
    QCOMPARE(f.app->newchatSuggestions().size(), 2);
    QCOMPARE(f.app->newchatSuggestions().at(0).toMap().value("username").toString(), QString("bob"));

    QSignalSpy suggestions(f.app.get(), &AppController::newchatSuggestionsChanged);
    // The repeated search is sent again, but an equal answer must not raise the change signal.
    f.app->searchUsers("bob");  // the same answer: no change
    QVERIFY(waitFor([] { return sentCount(kSearchUsers) == 2; }));
    QVERIFY(f.settle());
    QCOMPARE(suggestions.count(), 0);
    // A blank query empties the suggestions at once, without waiting for an answer.
    f.app->searchUsers("  ");
    QVERIFY(f.app->newchatSuggestions().isEmpty());

    // Closing the sheet while a search is out: its answer is dropped.
    fc::hold(kSearchUsers);
    f.app->searchUsers("bo");
    QVERIFY(waitFor([] { return fc::waitHeld(kSearchUsers, 1, 0ms); }));
    f.app->closeSubPage();
    fc::release(kSearchUsers);
    QVERIFY(f.settle());
    QVERIFY(f.app->newchatSuggestions().isEmpty());

    // The devices sheet never searches; the info panel (no sheet) does.
    f.app->showDevices();
    f.app->searchUsers("bob");
    // Nothing is expected to happen, so the test has to outlast the search delay before it can
    // count.
    QTest::qWait(300);
    QVERIFY(f.settle());
    // The three are bob, bob again and bo. Neither the blank query nor the call on the devices
    // sheet added one.
    QCOMPARE(sentCount(kSearchUsers), size_t(3));
    f.app->closeSubPage();
    f.app->searchUsers("bob");
    QVERIFY(waitFor([] { return sentCount(kSearchUsers) == 4; }));
    QVERIFY(f.settle());
    QCOMPARE(f.app->newchatSuggestions().size(), 2);
    f.app->openConversation("carol");  // empties the panel's suggestions
    QVERIFY(f.app->newchatSuggestions().isEmpty());
  }

  void startDirect() {
    MainFixture f;
    f.app->showNewChat();
    f.app->startDirect("   ");
    // The blank name is refused locally; the first request recorded below is the one for bob.
    QCOMPARE(f.app->newchatError(), QString("username required"));

    api::Result started;
    *started.mutable_conversation() = conversation("bob", 7);
    fc::queueReply(kStartDirect, ok(started));
    f.app->startDirect(" bob ");
    // Checked before settling: a valid attempt clears the previous error right away and not when
    // the answer comes.
    QCOMPARE(f.app->newchatError(), QString());
    QVERIFY(f.settle());
    QCOMPARE(sent(kStartDirect).at(0).start_direct().username(), std::string("bob"));
    // A success does three things together: it closes the sheet, opens the conversation and puts
    // its row in the list.
    QCOMPARE(f.app->subPage(), QString());
    QCOMPARE(f.app->currentConvId(), QString("bob"));
    QCOMPARE(ids(f.app->convModel()), QStringList{"bob"});

    // An answer that arrives after the person went back is discarded, even a success.
    f.app->showNewChat();
    fc::hold(kStartDirect);
    *started.mutable_conversation() = conversation("carol", 8);
    fc::queueReply(kStartDirect, ok(started));
    f.app->startDirect("carol");
    QVERIFY(fc::waitHeld(kStartDirect, 1, 5s));
    // Leaving the sheet gives up the attempt. Without the discard, carol would open over bob and
    // gain a row.
    f.app->closeSubPage();
    fc::release(kStartDirect);
    QVERIFY(f.settle());
    QCOMPARE(f.app->currentConvId(), QString("bob"));
    QCOMPARE(ids(f.app->convModel()), QStringList{"bob"});

    f.app->showNewChat();
    fc::queueReply(kStartDirect, failure(api::API_NOT_FOUND, "x"));
    f.app->startDirect("nobody");
    QVERIFY(f.settle());
    // For API_NOT_FOUND the backend's own text, here x, is replaced by a fixed wording. The sheet
    // stays open, so the name can be corrected.
    QCOMPARE(f.app->newchatError(), QString("not found"));
    QCOMPARE(f.app->subPage(), QString("newchat"));
  }

  void readMarkingTypingAndPresence() {
    MainFixture f;
    f.emitEvent(connection(true));
    api::Result presence;
    // This pointer refers to the entry inside presence and is used again below to change the
    // state, so presence must outlive it and its list must not be rebuilt in between.
    auto* item = presence.mutable_presence()->add_items();
    item->set_username("bob");
    item->set_state(api::PRESENCE_RECENTLY);
    fc::queueReply(kGetPresence, ok(presence));
    QVERIFY(f.settle());
    f.app->openConversation("bob");
    QVERIFY(waitFor([] { return sentCount(kMarkRead) == 1; }));  // after the list loaded
    QVERIFY(f.settle());
    QCOMPARE(f.app->currentPresence(), QString("recently"));

    f.emitEvent(added(message("m1", "bob", 1)));
    f.emitEvent(added(message("m2", "bob", 2)));
    f.emitEvent(added(message("m3", "bob", 3, "own", true)));
    QVERIFY(waitFor([] { return sentCount(kMarkRead) == 2; }));  // one for the two in a row
    // A wait without events, so that a delayed extra mark, for instance one caused by the own
    // message m3, would show up in the count.
    QTest::qWait(350);
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kMarkRead), size_t(2));
    // The signal is emitted by hand, so the test does not depend on the window system really
    // activating a window.
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);  // back to the window
    QVERIFY(waitFor([] { return sentCount(kMarkRead) == 3; }));

    f.app->composerEdited("h");
    // Whitespace counts as an empty composer and ends the typing state: two edits send true, then
    // false.
    f.app->composerEdited("  ");
    QVERIFY(f.settle());
    const auto typingSent = sent(api::Command::kSetTyping);
    QCOMPARE(typingSent.size(), size_t(2));
    QVERIFY(typingSent[0].set_typing().typing());
    QVERIFY(!typingSent[1].set_typing().typing());

    // A group sends no typing and asks for no presence; an unknown state reads "unknown".
    f.emitEvent(convUpdated(conversation("g-1", 1, "Team", api::CONV_GROUP)));
    QVERIFY(f.settle());
    f.app->openConversation("g-1");
    f.app->composerEdited("x");
    QVERIFY(f.settle());
    QCOMPARE(sent(api::Command::kSetTyping).size(), size_t(2));
    // The one request so far is from opening bob; a group has no single person to ask about.
    QCOMPARE(sentCount(kGetPresence), size_t(1));
    item->set_state(static_cast<api::PresenceState>(9));
    fc::queueReply(kGetPresence, ok(presence));
    f.app->openConversation("bob");
    QVERIFY(f.settle());
    QCOMPARE(f.app->currentPresence(), QString("unknown"));
  }

  void deletingAndCopying() {
    MainFixture f;
    f.app->openConversation("bob");
    fc::queueReply(kDeleteConversation, failure(api::API_BAD_STATE, "call in progress"));
    fc::queueReply(kDeleteConversation, failure(api::API_NOT_FOUND, "x"));
    // The two failures reach different places: the one for the open conversation bob goes to
    // chatError, the one for carol to mainError. The empty id sends nothing, hence two requests.
    f.app->deleteConversation("bob");
    f.app->deleteConversation("carol");
    f.app->deleteConversation("");
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kDeleteConversation), size_t(2));
    QCOMPARE(f.app->chatError(), QString("call in progress"));
    QCOMPARE(f.app->mainError(), QString("not found"));

    f.app->copyText("<b>copied</b>");
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("<b>copied</b>"));
    QCOMPARE(f.app->toast(), QString("Copied"));

    api::Message text = message("t1", "bob", 1);
    api::Message image = message("i1", "bob", 2);
    image.set_kind(api::MSG_IMAGE);
    f.emitEvent(added(text));
    f.emitEvent(added(image));
    QVERIFY(f.settle());
    // A text message and an id without a row are both turned away before an attachment is
    // requested.
    f.app->copyImage("t1");
    f.app->copyImage("missing");
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kGetAttachment), size_t(0));

    const QByteArray png = redPng();
    api::Result attachment;
    attachment.mutable_attachment()->set_data(png.toStdString());
    fc::queueReply(kGetAttachment, ok(attachment));
    f.app->setToast(QString());
    f.app->copyImage("i1");
    QVERIFY(f.settle());
    QCOMPARE(f.app->toast(), QString("Image copied"));
    // The size matches redPng(), which shows that the bytes were decoded into a picture and not
    // put on the clipboard as they came.
    QCOMPARE(QGuiApplication::clipboard()->image().size(), QSize(4, 3));

    // The fetch itself succeeds here and only the decoding fails, so the controller has to report
    // an error of its own.
    attachment.mutable_attachment()->set_data("not an image");
    fc::queueReply(kGetAttachment, ok(attachment));
    f.app->copyImage("i1");
    QVERIFY(f.settle());
    QCOMPARE(f.app->chatError(), QString("Cannot read the image"));
  }

  // Decrypted pictures asked for before a lock and answered after it reach neither the clipboard nor the
  // screens; the same answer on the main page still does (so the drop is the lock's doing).
  void pictureAnsweredAfterALockIsDropped_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("lockFirst");
    // Each of the three routes runs twice, giving six rows. The unlocked run is the control:
    // without it, a route that never delivered anything would pass the locked case.
    for (const char* what : {"copy", "att", "avatar"}) {
      QTest::addRow("%s, still on the main page", what) << QString(what) << false;
      QTest::addRow("%s, locked meanwhile", what) << QString(what) << true;
    }
  }
  void pictureAnsweredAfterALockIsDropped() {
    QFETCH(QString, what);
    QFETCH(bool, lockFirst);
    MainFixture f;
    f.app->openConversation("bob");
    api::Message image = message("i1", "bob", 1);
    image.set_kind(api::MSG_IMAGE);
    f.emitEvent(added(image));
    QVERIFY(f.settle());

    const QByteArray png = redPng();
    api::Result answer;
    const int command = what == QLatin1String("avatar") ? kGetAvatar : kGetAttachment;
    if (command == kGetAvatar) {
      answer.mutable_avatar()->set_jpeg(png.toStdString());
    } else {
      answer.mutable_attachment()->set_data(png.toStdString());
    }
    fc::queueReply(command, ok(answer));
    // The clipboard may still hold a picture from an earlier row or test, which would make the
    // isNull() check below fail after a lock.
    QGuiApplication::clipboard()->clear();

    fc::hold(command);
    // A marker that no reply contains, so a callback that never ran can be told from one that ran
    // with empty bytes.
    QByteArray got("unset");
    if (what == QLatin1String("copy")) {
      f.app->copyImage("i1");
    } else {
      f.app->fetchMedia(what, {what == QLatin1String("avatar") ? QString("bob") : QString("i1")},
                        [&](QByteArray bytes) { got = bytes; });
    }
    // The request must be out before the lock, or the test would check a refused request and not a
    // late answer.
    QVERIFY(fc::waitHeld(command, 1, 5s));
    if (lockFirst) {
      f.app->lock();
      QCOMPARE(f.app->page(), QString("unlock"));
    }
    fc::release(command);
    QVERIFY(f.settle());

    if (what == QLatin1String("copy")) {
      QCOMPARE(QGuiApplication::clipboard()->image().isNull(), lockFirst);
    } else {
      // Even after a lock the callback has to run, with empty bytes, so that the caller is not
      // left waiting.
      QCOMPARE(got.isEmpty(), lockFirst);
      QVERIFY(got != QByteArray("unset"));
    }
  }
};

// Creates the application object that the clipboard and qGuiApp need, then runs the private slots.
// The moc include after it is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(ChatTest)
#include "app_controller_chat_test.moc"
