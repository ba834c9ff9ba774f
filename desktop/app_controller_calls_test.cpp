// The current call in the controller: which call records it takes over from events and results, the five
// call commands with their guards and failures, the call audio started and stopped with the live states, and
// the idle lock, which waits while a call is live.

#include <QSignalSpy>
#include <QtTest>

#include "desktop/call_audio.h"
#include "desktop/list_models.h"
#include "desktop/testing/fake_audio_endpoint.h"
#include "desktop/testing/test_support.h"

using namespace testing;

namespace {

constexpr int kStartCall = api::Command::kStartCall;
constexpr int kAcceptCall = api::Command::kAcceptCall;
constexpr int kRejectCall = api::Command::kRejectCall;
constexpr int kHangup = api::Command::kHangup;
constexpr int kSetMute = api::Command::kSetMute;

api::CallInfo callInfo(const std::string& id, api::CallState state, bool group = false) {
  api::CallInfo info;
  info.set_call_id(id);
  info.set_conv_id(group ? "g-1" : "bob");
  info.set_group(group);
  info.set_caller(id.empty() ? "" : "caller-" + id);
  info.set_state(state);
  info.add_participants("alice");
  if (state == api::CALL_ACTIVE) info.add_participants("bob");
  return info;
}

api::Result callResult(const std::string& id, api::CallState state, bool muted = false) {
  api::Result r;
  *r.mutable_call() = callInfo(id, state);
  r.mutable_call()->set_muted(muted);
  return r;
}

// One event written as "kind id state [reason]": kind I (incoming), S (state changed), P (participants),
// G (state changed of a group call); states ringing, connecting, active, ended, none.
api::Event parseEvent(const QString& step) {
  const QStringList p = step.split(QLatin1Char(' '));
  static const QHash<QString, api::CallState> states{{"ringing", api::CALL_RINGING},
                                                     {"connecting", api::CALL_CONNECTING},
                                                     {"active", api::CALL_ACTIVE},
                                                     {"ended", api::CALL_ENDED},
                                                     {"none", api::CALL_STATE_UNSPECIFIED}};
  const std::string id = p.value(1) == QLatin1String("-") ? std::string() : p.value(1).toStdString();
  const api::CallInfo info = callInfo(id, states.value(p.value(2)), p[0] == QLatin1String("G"));
  api::Event e;
  if (p[0] == QLatin1String("I")) {
    *e.mutable_incoming_call()->mutable_call() = info;
  } else if (p[0] == QLatin1String("P")) {
    *e.mutable_call_participants()->mutable_call() = info;
  } else {
    *e.mutable_call_state()->mutable_call() = info;
    e.mutable_call_state()->set_reason(p.value(3).toStdString());
  }
  return e;
}

QStringList usernames(QObject* model) {
  auto* m = qobject_cast<QAbstractItemModel*>(model);
  QStringList out;
  for (int i = 0; i < m->rowCount(); ++i) out << m->index(i, 0).data(Qt::UserRole + 1).toString();
  return out;
}

// A controller on the main page with "bob" open, whose call audio runs on fake endpoints.
struct CallFixture : ControllerFixture {
  explicit CallFixture(const QString& micError = {}, const QString& speakerError = {}) {
    fc::setReply(kListMessages, ok());
    startAt(api::STATE_UNLOCKED);
    mic = new FakeEndpoint(micError);
    speaker = new FakeEndpoint(speakerError);
    app->callAudio()->setInput(mic);
    app->callAudio()->setOutput(speaker);
    app->openConversation("bob");
    settle();
  }
  void emitSteps(const QStringList& steps) {
    for (const QString& step : steps) emitEvent(parseEvent(step));
    settle();
  }
  FakeEndpoint* mic;
  FakeEndpoint* speaker;
};

}  // namespace

class CallsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void eventSequences_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("caller");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("changes");  // callChanged signals over the whole sequence

    QTest::newRow("no state: ignored") << QStringList{"I c1 none", "S c1 none"} << ""
                                       << ""
                                       << "" << 0;
    QTest::newRow("no id: ignored") << QStringList{"I - ringing", "S - connecting"} << ""
                                    << ""
                                    << "" << 0;
    QTest::newRow("incoming rings") << QStringList{"I c1 ringing"} << "ringing"
                                    << "caller-c1"
                                    << "" << 1;
    QTest::newRow("the first ringing call stays") << QStringList{"I c1 ringing", "I c2 ringing"} << "ringing"
                                                  << "caller-c1"
                                                  << "" << 1;
    QTest::newRow("the same ringing call again") << QStringList{"I c1 ringing", "I c1 ringing"} << "ringing"
                                                 << "caller-c1"
                                                 << "" << 2;
    QTest::newRow("incoming while live: ignored") << QStringList{"S c1 connecting", "I c2 ringing"} << "connecting"
                                                  << "caller-c1"
                                                  << "" << 1;
    QTest::newRow("accepted: connecting, active, ended")
        << QStringList{"I c1 ringing", "S c1 connecting", "S c1 active", "S c1 ended hangup"} << "ended"
        << "caller-c1"
        << "hangup" << 4;
    QTest::newRow("participants after the end keep the reason")
        << QStringList{"S c1 active", "S c1 ended busy", "P c1 ended"} << "ended"
        << "caller-c1"
        << "busy" << 3;
    QTest::newRow("participants of another call: ignored") << QStringList{"S c1 active", "P c2 active"} << "active"
                                                           << "caller-c1"
                                                           << "" << 1;
    QTest::newRow("a new call is adopted over an ended one, without its reason")
        << QStringList{"S c1 active", "S c1 ended missed", "S c2 connecting"} << "connecting"
        << "caller-c2"
        << "" << 3;
    QTest::newRow("an incoming call replaces an ended one")
        << QStringList{"S c1 active", "S c1 ended rejected", "I c2 ringing"} << "ringing"
        << "caller-c2"
        << "" << 3;
    QTest::newRow("another call ending: ignored") << QStringList{"I c1 ringing", "S c2 ended busy"} << "ringing"
                                                  << "caller-c1"
                                                  << "" << 1;
    QTest::newRow("another call ringing: ignored") << QStringList{"S c1 connecting", "S c2 ringing"} << "connecting"
                                                   << "caller-c1"
                                                   << "" << 1;
  }
  void eventSequences() {
    QFETCH(QStringList, steps);
    QFETCH(QString, state);
    QFETCH(QString, caller);
    QFETCH(QString, reason);
    QFETCH(int, changes);
    CallFixture f;
    QSignalSpy spy(f.app.get(), &AppController::callChanged);
    f.emitSteps(steps);
    QCOMPARE(f.app->callState(), state);
    QCOMPARE(f.app->callCaller(), caller);
    QCOMPARE(f.app->callReason(), reason);
    QCOMPARE(spy.count(), changes);
    QCOMPARE(f.app->callLive(), state == "connecting" || state == "active");
    // The audio runs exactly while the call is live.
    QCOMPARE(f.app->callAudio()->running(), f.app->callLive());
  }

  void participantsFollowTheRecord() {
    CallFixture f;
    f.emitSteps({"S c1 connecting"});
    QCOMPARE(usernames(f.app->callParticipants()), QStringList{"alice"});
    f.emitSteps({"P c1 active"});
    QCOMPARE(usernames(f.app->callParticipants()), QStringList({"alice", "bob"}));
    f.emitSteps({"S c1 ended hangup"});
    f.app->dismissCall();
    QCOMPARE(usernames(f.app->callParticipants()), QStringList{});
  }

  // A group call that goes on after this account left keeps its conversation marked; one that ended does not.
  void groupCallMarks() {
    CallFixture f;
    api::Event conv;
    *conv.mutable_conversation_updated()->mutable_conversation() = conversation("g-1", 1, "Team", api::CONV_GROUP);
    f.emitEvent(conv);
    f.settle();
    f.app->openConversation("g-1");
    QSignalSpy marks(f.app.get(), &AppController::groupCallsChanged);
    f.emitSteps({"G g1 active"});
    QVERIFY(f.app->currentGroupCall());
    f.emitSteps({"G g1 ended hangup"});
    QVERIFY(f.app->currentGroupCall());
    f.app->dismissCall();
    f.emitSteps({"G g1 ended failed"});  // not current any more: only the mark goes
    QVERIFY(!f.app->currentGroupCall());
    QCOMPARE(f.app->callState(), QString());
    QCOMPARE(marks.count(), 2);
  }

  void startCall() {
    CallFixture f;
    fc::queueReply(kStartCall, ok(callResult("c1", api::CALL_CONNECTING)));
    f.app->startCall();
    QVERIFY(f.settle());
    QCOMPARE(sent(kStartCall).at(0).start_call().conv_id(), "bob");
    QCOMPARE(f.app->callState(), QString("connecting"));
    QCOMPARE(f.mic->starts, 1);

    // While live: nothing is sent.
    f.app->startCall();
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kStartCall), size_t(1));

    // While ringing it is sent (the person may call out instead of answering).
    f.emitSteps({"S c1 ended hangup", "I c2 ringing"});
    fc::queueReply(kStartCall, failure(api::API_BAD_STATE, "call: busy"));
    f.app->startCall();
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kStartCall), size_t(2));
    QCOMPARE(f.app->chatError(), AppController::failureText(api::API_BAD_STATE, "call: busy"));
    QCOMPARE(f.app->callState(), QString("ringing"));
  }

  // The call ended (as an event) before its StartCall result came: the result does not bring it back.
  void lateStartResultAfterTheEnd() {
    CallFixture f;
    fc::hold(kStartCall);
    fc::queueReply(kStartCall, ok(callResult("c1", api::CALL_CONNECTING)));
    f.app->startCall();
    QVERIFY(fc::waitHeld(kStartCall, 1, 5s));
    QSignalSpy spy(f.app.get(), &AppController::callChanged);
    f.emitEvent(parseEvent("S c1 ended failed"));
    QVERIFY(fc::waitEventsDelivered(5s));
    fc::release(kStartCall);
    QVERIFY(f.settle());
    QCOMPARE(f.app->callState(), QString());
    QCOMPARE(spy.count(), 0);
    QVERIFY(!f.app->callAudio()->running());
    QCOMPARE(f.mic->starts, 0);
  }

  void startCallFailures() {
    CallFixture f;
    api::Event conv;
    *conv.mutable_conversation_updated()->mutable_conversation() = conversation("g-1", 1, "Team", api::CONV_GROUP);
    f.emitEvent(conv);
    f.settle();
    f.app->openConversation("g-1");
    f.emitSteps({"G g1 active", "G g1 ended hangup"});
    f.app->dismissCall();
    QVERIFY(f.app->currentGroupCall());
    // The group call to join is gone: its mark goes with the error.
    fc::queueReply(kStartCall, failure(api::API_NOT_FOUND));
    f.app->startCall();
    QVERIFY(f.settle());
    QVERIFY(!f.app->currentGroupCall());
    QCOMPARE(f.app->chatError(), AppController::failureText(api::API_NOT_FOUND, {}));
    QCOMPARE(f.app->callState(), QString());
    // A success without a call record is a failure too.
    f.app->openConversation("bob");
    fc::queueReply(kStartCall, ok());
    f.app->startCall();
    QVERIFY(f.settle());
    QVERIFY(!f.app->chatError().isEmpty());
    QCOMPARE(f.app->callState(), QString());
  }

  void acceptRejectHangup() {
    CallFixture f;
    f.app->hangup();  // no call: nothing
    f.emitSteps({"I c1 ringing"});
    fc::queueReply(kAcceptCall, ok(callResult("c1", api::CALL_CONNECTING)));
    f.app->acceptCall();
    QVERIFY(f.settle());
    QCOMPARE(sent(kAcceptCall).at(0).accept_call().call_id(), "c1");
    QCOMPARE(f.app->callState(), QString("connecting"));
    f.app->acceptCall();  // not ringing any more: nothing
    f.app->rejectCall();
    fc::queueReply(kHangup, failure(api::API_NETWORK));
    f.app->hangup();
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kAcceptCall), size_t(1));
    QCOMPARE(sentCount(kRejectCall), size_t(0));
    QCOMPARE(sent(kHangup).at(0).hangup().call_id(), "c1");
    QCOMPARE(f.app->callError(), AppController::failureText(api::API_NETWORK, {}));
    QCOMPARE(f.app->callState(), QString("connecting"));
    f.emitSteps({"S c1 ended hangup"});
    f.app->hangup();  // ended: nothing
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kHangup), size_t(1));

    // A result for a call that is no longer current is dropped; rejecting a ringing call sends its id.
    f.emitSteps({"I c2 ringing"});
    fc::hold(kRejectCall);
    fc::queueReply(kRejectCall, failure(api::API_NOT_FOUND));
    f.app->rejectCall();
    QVERIFY(fc::waitHeld(kRejectCall, 1, 5s));
    f.emitSteps({"S c2 ended rejected", "S c3 connecting"});
    fc::release(kRejectCall);
    QVERIFY(f.settle());
    QCOMPARE(sent(kRejectCall).at(0).reject_call().call_id(), "c2");
    QCOMPARE(f.app->callError(), QString());

    // An accept whose call ended meanwhile does not bring it back.
    f.emitSteps({"S c3 ended hangup", "I c4 ringing"});
    fc::hold(kAcceptCall);
    fc::queueReply(kAcceptCall, ok(callResult("c4", api::CALL_CONNECTING)));
    f.app->acceptCall();
    QVERIFY(fc::waitHeld(kAcceptCall, 1, 5s));
    f.emitEvent(parseEvent("S c4 ended answered_elsewhere"));
    QVERIFY(fc::waitEventsDelivered(5s));
    fc::release(kAcceptCall);
    QVERIFY(f.settle());
    QCOMPARE(f.app->callState(), QString("ended"));
    QCOMPARE(f.app->callReason(), QString("answered_elsewhere"));
  }

  void mute() {
    CallFixture f;
    f.app->setMute(true);  // no call: nothing
    f.emitSteps({"I c1 ringing"});
    f.app->setMute(true);  // ringing: nothing
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kSetMute), size_t(0));
    f.emitSteps({"S c1 active"});
    fc::queueReply(kSetMute, ok(callResult("c1", api::CALL_ACTIVE, true)));
    QSignalSpy spy(f.app.get(), &AppController::callChanged);
    f.app->setMute(true);
    QVERIFY(f.settle());
    QVERIFY(sent(kSetMute).at(0).set_mute().muted());
    QVERIFY(f.app->callMuted());
    QCOMPARE(spy.count(), 1);
  }

  // A failed mute leaves the state as it was, shows the error, and still tells the screens (twice when the
  // error is new, once when it was already shown), so that the toggle falls back.
  void failedMuteStillUpdatesTheState() {
    CallFixture f;
    f.emitSteps({"S c1 active"});
    QSignalSpy spy(f.app.get(), &AppController::callChanged);
    fc::setReply(kSetMute, failure(api::API_NETWORK));
    f.app->setMute(true);
    QVERIFY(f.settle());
    QVERIFY(!f.app->callMuted());
    QCOMPARE(f.app->callError(), AppController::failureText(api::API_NETWORK, {}));
    QCOMPARE(spy.count(), 2);
    f.app->setMute(true);
    QVERIFY(f.settle());
    QCOMPARE(spy.count(), 3);
    QVERIFY(!f.app->callMuted());
  }

  // Both devices failing to start: one text, shown with the change to connecting; not retried on active.
  void audioStartFailureJoinsTheCallError() {
    CallFixture f(QStringLiteral("no microphone available"), QStringLiteral("no speaker available"));
    QSignalSpy spy(f.app.get(), &AppController::callChanged);
    f.emitSteps({"S c1 connecting"});
    QCOMPARE(spy.count(), 1);
    QCOMPARE(f.app->callState(), QString("connecting"));
    QCOMPARE(f.app->callError(), QString("no microphone available; no speaker available"));
    f.emitSteps({"S c1 active"});
    QCOMPARE(f.mic->starts, 1);
    QCOMPARE(f.speaker->starts, 1);
    QCOMPARE(f.app->callError(), QString("no microphone available; no speaker available"));
    f.emitSteps({"S c1 ended hangup"});
    QVERIFY(!f.app->callAudio()->running());
    QCOMPARE(f.mic->stops, 1);
  }

  // One device failing: the other still runs, and a later failure reaches the error line only while running.
  void audioFailuresWhileRunning() {
    CallFixture f(QString(), QStringLiteral("no speaker available"));
    f.emitSteps({"S c1 connecting"});
    QCOMPARE(f.app->callError(), QString("no speaker available"));
    f.mic->fail(QStringLiteral("microphone stopped"));
    QCOMPARE(f.app->callError(), QString("microphone stopped"));
    f.emitSteps({"S c1 ended hangup"});
    f.mic->fail(QStringLiteral("late"));
    QCOMPARE(f.app->callError(), QString("microphone stopped"));
    // A new call starts the devices again, with its own error line.
    f.emitSteps({"S c2 connecting"});
    QCOMPARE(f.app->callError(), QString("no speaker available"));
    QCOMPARE(f.mic->starts, 2);
  }

  void leavingTheMainPageStopsTheAudio() {
    CallFixture f;
    f.emitSteps({"S c1 active"});
    QVERIFY(f.app->callAudio()->running());
    f.emitEvent([] {
      api::Event e;
      e.mutable_lock_state()->set_state(api::STATE_LOCKED);
      return e;
    }());
    QVERIFY(f.settle());
    QCOMPARE(f.app->page(), QString("unlock"));
    QCOMPARE(f.app->callState(), QString());
    QVERIFY(!f.app->callAudio()->running());
  }

  // While a call is live the idle lock waits; once it ended, the idle time runs out as ever.
  void idleLockWaitsForALiveCall() {
    CallFixture f;
    f.emitSteps({"S c1 active"});
    f.app->setIdleLockMs(30);
    QSignalSpy idle(&f.app->idleTimer(), &QTimer::timeout);
    QVERIFY(waitFor([&] { return idle.count() >= 3; }));
    QVERIFY(f.settle());
    QCOMPARE(f.app->page(), QString("main"));
    QCOMPARE(sentCount(kLock), size_t(0));
    QCOMPARE(f.app->callState(), QString("active"));
    f.emitSteps({"S c1 ended hangup"});
    QVERIFY(waitFor([&] { return f.app->page() == QLatin1String("unlock"); }));
    QVERIFY(fc::waitRecorded(kLock, 1, 5s));
  }

  // What others do to calls is not the person's input: a stranger ringing again and again, missed calls and
  // participants coming and going all arrive faster than the idle interval, and the program locks all the same.
  void othersCallsDoNotHoldTheIdleLockOff() {
    CallFixture f;
    const QStringList cycle{"I c%1 ringing", "P c%1 ringing", "S c%1 ended missed", "G g%1 ended rejected"};
    int n = 0;
    QTimer caller;
    caller.setInterval(20);
    QObject::connect(&caller, &QTimer::timeout, [&] {
      f.emitEvent(parseEvent(cycle[n % cycle.size()].arg(n / cycle.size())));
      ++n;
    });
    caller.start();
    f.app->setIdleLockMs(150);
    QVERIFY(waitFor([&] { return f.app->page() == QLatin1String("unlock"); }));
    caller.stop();
    QVERIFY(fc::waitRecorded(kLock, 1, 5s));
  }
};

QTEST_MAIN(CallsTest)

#include "app_controller_calls_test.moc"
