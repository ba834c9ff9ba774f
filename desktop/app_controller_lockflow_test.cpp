// Pages and the lock flow, onboarding, busy counting and the idle lock, against the stand-in core library.

#include <QSignalSpy>
#include <QtTest>
#include <cstring>
#include <mutex>

#include "desktop/list_models.h"
#include "desktop/testing/test_support.h"

using namespace testing;

// Lets a whole core reply be a column of test data: addColumn and QFETCH carry values by meta
// type. The macro has to stand at global scope, outside the namespaces.
Q_DECLARE_METATYPE(fc::Reply)

namespace {

// What a person reads for the failed reset below: the core's own words.
const QString kResetFailure = "vault: cannot delete";

// The refusal sits in the result's own error field next to the attempts left. That is why the
// tests wrap it in ok() and still expect "wrong password".
api::Result unlockResult(uint32_t remaining) {
  api::Result r;
  r.set_error(api::API_WRONG_PASSWORD);
  r.mutable_unlock()->set_remaining_attempts(remaining);
  return r;
}

api::Event lockState(api::AppState state) {
  api::Event e;
  e.mutable_lock_state()->set_state(state);
  return e;
}

// The controller turns the pair into a percentage, so 9 of 20 is shown as 45.
api::Event searchIndex(uint64_t done, uint64_t total) {
  api::Event e;
  e.mutable_search_index()->set_done(done);
  e.mutable_search_index()->set_total(total);
  return e;
}

api::Event errorEvent(api::ApiError code, const std::string& message) {
  api::Event e;
  e.mutable_error()->set_code(code);
  e.mutable_error()->set_message(message);
  return e;
}

}  // namespace

class LockFlowTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void startupStatusChoosesThePage_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("remaining");
    QTest::addColumn<QString>("page");
    QTest::addColumn<int>("unlockRemaining");
    // The count of attempts is shown only on the unlock page and only when it is low: 3 left gives
    // -1, meaning no line, while 1 left is shown as 1.
    QTest::newRow("needs onboarding") << int(api::STATE_NEEDS_ONBOARDING) << 3 << "welcome" << -1;
    QTest::newRow("locked, 3 left") << int(api::STATE_LOCKED) << 3 << "unlock" << -1;
    QTest::newRow("locked, 1 left") << int(api::STATE_LOCKED) << 1 << "unlock" << 1;
    QTest::newRow("unlocked") << int(api::STATE_UNLOCKED) << 3 << "main" << -1;
    QTest::newRow("wiped") << int(api::STATE_WIPED) << 3 << "wiped" << -1;
    // An unspecified state is treated like a missing account and leaves the window on the welcome
    // page.
    QTest::newRow("unspecified") << int(api::STATE_UNSPECIFIED) << 3 << "welcome" << -1;
  }
  void startupStatusChoosesThePage() {
    QFETCH(int, state);
    QFETCH(int, remaining);
    QFETCH(QString, page);
    QFETCH(int, unlockRemaining);
    ControllerFixture f;
    QVERIFY(f.startAt(static_cast<api::AppState>(state), static_cast<uint32_t>(remaining)));
    QCOMPARE(f.app->page(), page);
    QCOMPARE(f.app->unlockRemaining(), unlockRemaining);
    QCOMPARE(f.app->username(), QString("alice"));
    QCOMPARE(sentCount(kGetServer), size_t(1));  // the server properties follow the status
    QVERIFY(f.app->serverConfigured());
  }

  void failedStartupStaysOnWelcome() {
    ControllerFixture f;
    fc::queueReply(kStatus, failure(api::API_INTERNAL, "secure storage unavailable"));
    // The spy exists before start(), so it would also catch a short visit to another page. The
    // controller is on welcome from the beginning, hence no signal at all.
    QSignalSpy pages(f.app.get(), &AppController::pageChanged);
    f.app->start();
    QVERIFY(f.settle());
    QCOMPARE(f.app->page(), QString("welcome"));
    QCOMPARE(f.app->welcomeError(), QString("secure storage unavailable"));
    QCOMPARE(pages.count(), 0);
    QCOMPARE(sentCount(kStatus), size_t(1));  // not retried
  }

  // A click on the welcome page before the status answer arrives is not undone by that answer, but an
  // existing account still takes the window to its page.
  void startupStatusAfterAnEarlyClick_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("page");
    // Going to "welcome" here would throw the person back from the page they just opened, so the
    // early click wins when there is no account.
    QTest::newRow("needs onboarding") << int(api::STATE_NEEDS_ONBOARDING) << "server";
    QTest::newRow("locked") << int(api::STATE_LOCKED) << "unlock";
  }
  void startupStatusAfterAnEarlyClick() {
    QFETCH(int, state);
    QFETCH(QString, page);
    ControllerFixture f;
    fc::hold(kStatus);
    // The answer is prepared while the command is on hold and is delivered only on release, which
    // leaves room for the click in between.
    fc::queueReply(kStatus, ok(statusResult(static_cast<api::AppState>(state), "", 3, false)));
    f.app->start();
    QVERIFY(fc::waitHeld(kStatus, 1, 5s));
    f.app->goRegister();
    QCOMPARE(f.app->page(), QString("server"));
    fc::release(kStatus);
    QVERIFY(f.settle());
    QCOMPARE(f.app->page(), page);
  }

  void unlockResults_data() {
    QTest::addColumn<fc::Reply>("reply");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("unlockError");
    QTest::addColumn<int>("unlockRemaining");
    QTest::newRow("success") << ok() << "main"
                             << "" << -1;
    QTest::newRow("wiped") << failure(api::API_WIPED, "wiped") << "wiped"
                           << "" << -1;
    QTest::newRow("wrong, 2 left") << ok(unlockResult(2)) << "unlock"
                                   << "wrong password" << 2;
    // A refusal without a count removes the figure instead of keeping the old 1, which might no
    // longer be true.
    QTest::newRow("wrong, no count") << failure(api::API_WRONG_PASSWORD, "vault: wrong password") << "unlock"
                                     << "wrong password" << -1;
    // A failure that is not about the password leaves the known count alone, so the 1 from startup
    // stays visible.
    QTest::newRow("other failure") << failure(api::API_INTERNAL, "store: cannot open") << "unlock"
                                   << "store: cannot open" << 1;
  }
  void unlockResults() {
    QFETCH(fc::Reply, reply);
    QFETCH(QString, page);
    QFETCH(QString, unlockError);
    QFETCH(int, unlockRemaining);
    ControllerFixture f;
    // Starts with one attempt left, so that each row shows whether its answer replaces, clears or
    // keeps that figure.
    QVERIFY(f.startAt(api::STATE_LOCKED, 1));
    fc::queueReply(kUnlock, reply);
    f.app->unlock(" secret pw ");
    // Checked before the event loop runs: busy has to be set by the call itself, or a second click
    // could get through.
    QVERIFY(f.app->busy());
    QVERIFY(f.settle());
    QCOMPARE(f.app->page(), page);
    QCOMPARE(f.app->unlockError(), unlockError);
    QCOMPARE(f.app->unlockRemaining(), unlockRemaining);
    QCOMPARE(sent(kUnlock).at(0).unlock().password(), std::string(" secret pw "));  // as typed
  }

  void unlockRefusals() {
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_LOCKED));
    f.app->unlock("");
    QCOMPARE(f.app->unlockError(), QString("password required"));
    // With the first unlock held, the second is refused at once and never sent. Otherwise a double
    // press could use up two attempts.
    fc::hold(kUnlock);
    f.app->unlock("first");
    f.app->unlock("second");
    QCOMPARE(f.app->unlockError(), QString("please wait"));
    QVERIFY(fc::waitHeld(kUnlock, 1, 5s));
    fc::release(kUnlock);
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kUnlock), size_t(1));
  }

  // An unlock that indexes the stored messages for search shows how far while it runs; the figure goes when
  // the unlock answers, whatever the answer, and a report outside an unlock is dropped.
  void unlockShowsTheSearchIndexing_data() {
    QTest::addColumn<fc::Reply>("reply");
    QTest::addColumn<QString>("page");
    QTest::newRow("unlocked") << ok() << "main";
    QTest::newRow("refused") << ok(unlockResult(2)) << "unlock";
  }
  void unlockShowsTheSearchIndexing() {
    QFETCH(fc::Reply, reply);
    QFETCH(QString, page);
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_LOCKED));
    QSignalSpy changes(f.app.get(), &AppController::searchIndexPercentChanged);
    // No unlock is running yet, so this report must leave the figure at -1 and emit nothing, which
    // the final count of changes also depends on.
    f.emitEvent(searchIndex(1, 4));
    QVERIFY(f.settle());
    QCOMPARE(f.app->searchIndexPercent(), -1);

    fc::queueReply(kUnlock, reply);
    fc::hold(kUnlock);
    f.app->unlock("pw");
    QVERIFY(fc::waitHeld(kUnlock, 1, 5s));
    f.emitEvent(searchIndex(9, 20));
    // The event arrives asynchronously, hence the wait. 9 of 20 gives 45, and the next report of
    // 20 of 20 gives 100.
    QVERIFY(waitFor([&] { return f.app->searchIndexPercent() == 45; }));
    f.emitEvent(searchIndex(20, 20));
    QVERIFY(waitFor([&] { return f.app->searchIndexPercent() == 100; }));
    fc::release(kUnlock);
    QVERIFY(f.settle());
    QCOMPARE(f.app->page(), page);
    QCOMPARE(f.app->searchIndexPercent(), -1);
    // The three changes are -1 to 45, 45 to 100 and 100 back to -1. The report from before the
    // unlock adds none.
    QCOMPARE(changes.count(), 3);
  }

  // Locking drops everything of the main page before the page change is announced, announced once.
  void lockFromMain() {
    ControllerFixture f;
    api::Result list;
    *list.mutable_conversations()->add_items() = conversation("bob", 10);
    fc::setReply(kListConversations, ok(list));
    QVERIFY(f.startAt(api::STATE_UNLOCKED));
    auto* convs = qobject_cast<ConversationModel*>(f.app->convModel());
    QCOMPARE(convs->rowCount(), 1);
    f.app->openConversation("bob");
    api::Event connected;
    connected.mutable_connection()->set_connected(true);
    f.emitEvent(connected);
    QVERIFY(f.settle());
    QVERIFY(f.app->connected());

    int pageChanges = 0;
    bool clearedFirst = false;
    // The handler runs inside the signal's emission, so it records what a screen would see at that
    // very moment. Looking at the models after lock() returns could not tell whether they were
    // emptied before or after the announcement.
    connect(f.app.get(), &AppController::pageChanged, this, [&] {
      ++pageChanges;
      clearedFirst = convs->rowCount() == 0 && f.app->currentConvId().isEmpty();
    });
    f.app->lock();
    QCOMPARE(f.app->page(), QString("unlock"));  // at once, without waiting for the core
    QCOMPARE(pageChanges, 1);
    QVERIFY(clearedFirst);
    // The connection flag falls with the lock itself; no disconnect event was sent to bring it
    // down.
    QVERIFY(!f.app->connected());
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kLock), size_t(1));

    // The core's own report of the lock finds the unlock page and leaves its lines alone.
    fc::queueReply(kUnlock, ok(unlockResult(2)));
    f.app->unlock("nope");
    QVERIFY(f.settle());
    // This report comes after a wrong password was already answered. Treating it as a fresh lock
    // would wipe the error and the count from the page, and the person would lose the warning.
    f.emitEvent(lockState(api::STATE_LOCKED));
    QVERIFY(f.settle());
    QCOMPARE(f.app->unlockError(), QString("wrong password"));
    QCOMPARE(f.app->unlockRemaining(), 2);
    QCOMPARE(pageChanges, 1);
  }

  // Wrong current passwords typed in Settings count against the unlock: whatever locks the account afterwards
  // (the person, the idle lock, the core itself), the unlock page tells how many attempts are left once two or
  // fewer are, so that the password that would erase the device is never typed unwarned.
  void lockAfterWrongPasswordsInSettingsShowsWhatIsLeft_data() {
    QTest::addColumn<QString>("way");
    QTest::addColumn<int>("wrong");
    QTest::addColumn<int>("shown");
    // The three ways of locking share one set of expectations, giving nine rows. With three
    // attempts in all, one wrong leaves 2 and two wrong leave 1; with none wrong the 3 left is not
    // shown.
    for (const char* way : {"by hand", "idle", "by the core"}) {
      QTest::addRow("%s, none wrong", way) << QString(way) << 0 << -1;
      QTest::addRow("%s, one wrong", way) << QString(way) << 1 << 2;
      QTest::addRow("%s, two wrong", way) << QString(way) << 2 << 1;
    }
  }
  void lockAfterWrongPasswordsInSettingsShowsWhatIsLeft() {
    QFETCH(QString, way);
    QFETCH(int, wrong);
    QFETCH(int, shown);
    // The core's side, as its vault keeps it: three attempts, each wrong password takes one, a lock locks.
    std::mutex mu;
    // The handler below keeps references to these variables. They are declared before the fixture,
    // so they are destroyed after it, and the mutex covers the accesses from both sides.
    int failed = 0;
    bool locked = false;
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_UNLOCKED));
    fc::setHandler([&](int bodyCase, const std::string& bytes) {
      std::lock_guard<std::mutex> hold(mu);
      api::Command cmd;
      cmd.ParseFromString(bytes);
      switch (bodyCase) {
        case kLock:
          locked = true;
          return ok();
        case kStatus:
          // The attempts left are reported only while locked; in the unlocked state the count is
          // 0. The controller therefore has to ask again after a lock and must not take an earlier
          // 0 as the number left.
          return ok(statusResult(locked ? api::STATE_LOCKED : api::STATE_UNLOCKED, "alice",
                                 locked ? static_cast<uint32_t>(3 - failed) : 0));
        case api::Command::kChangeUnlockPassword:
          // Only a wrong old password costs an attempt. After one failure the answer says 3 - 1 =
          // 2 left, after two it says 1.
          if (cmd.change_unlock_password().old_password() == "correct horse") return ok();
          ++failed;
          return ok(unlockResult(static_cast<uint32_t>(3 - failed)));
        default:
          return ok();
      }
    });
    f.app->showSettings();
    for (int i = 0; i < wrong; ++i) {
      f.app->changeUnlockPassword("correct hose", "battery staple", "battery staple");
      QVERIFY(f.settle());
    }
    if (wrong == 2) QVERIFY2(f.app->settingsError().contains("One attempt left"), qPrintable(f.app->settingsError()));

    if (way == "by hand") {
      f.app->lock();
    } else if (way == "idle") {
      // A short idle time replaces the person's action; nothing else in this branch asks for the
      // lock.
      f.app->setIdleLockMs(30);
      QVERIFY(waitFor([&] { return f.app->page() == QLatin1String("unlock"); }));
    } else {
      {
        // The state is switched before the event is sent, so that a status request caused by the
        // event already finds the account locked. The inner block ends the guard before the event
        // goes out.
        std::lock_guard<std::mutex> hold(mu);
        locked = true;
      }
      f.emitEvent(lockState(api::STATE_LOCKED));
    }
    QVERIFY(f.settle());
    QCOMPARE(f.app->page(), QString("unlock"));
    // Only the count is carried over to the unlock page. The wrong passwords were typed in
    // Settings, so no error line appears here.
    QCOMPARE(f.app->unlockError(), QString());
    QCOMPARE(f.app->unlockRemaining(), shown);

    // A wrong password typed now counts down from there (the one after two wrong ones would wipe), and the
    // right one clears the line.
    if (wrong < 2) {
      // The handler would accept any unlock, so the refusal has to be queued. With one wrong
      // password before, 2 - 1 = 1 attempt is left after this one.
      fc::queueReply(kUnlock, ok(unlockResult(static_cast<uint32_t>(2 - wrong))));
      f.app->unlock("correct hose");
      QVERIFY(f.settle());
      QCOMPARE(f.app->unlockRemaining(), 2 - wrong);
    }
    f.app->unlock("correct horse");
    QVERIFY(f.settle());
    QCOMPARE(f.app->page(), QString("main"));
    QCOMPARE(f.app->unlockRemaining(), -1);
  }

  void leavingMainResetsItsState() {
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_UNLOCKED));
    // These are announced on leaving the main page even if nothing was set, whereas the two below
    // are announced only if there was something to drop. No fingerprints and no typing are held in
    // this test.
    const char* always[] = {"recordingChanged", "searchChanged",   "profileChanged",
                            "presenceChanged",  "settingsChanged", "toastChanged"};
    const char* onlyWhenHeld[] = {"fingerprintsChanged", "typingChanged"};
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    auto spy = [&](const char* name) {
      // The leading "2" is what Qt's SIGNAL() macro puts before a signature. The string form of
      // QSignalSpy needs it to recognise a signal, and here the name is only known at run time.
      const QByteArray sig = QByteArray("2") + name + "()";
      spies.push_back(std::make_unique<QSignalSpy>(f.app.get(), sig.constData()));
      return spies.back().get();
    };
    for (const char* name : always) spy(name);
    for (const char* name : onlyWhenHeld) spy(name);
    f.app->lock();
    for (size_t i = 0; i < std::size(always); ++i) QCOMPARE(spies[i]->count(), 1);
    // The spies were stored in the order of the two arrays, so the second group starts at index 6,
    // after the six names in the first.
    for (size_t i = 0; i < std::size(onlyWhenHeld); ++i) QCOMPARE(spies[std::size(always) + i]->count(), 0);
  }

  // A wipe drops the remembered login and the error waiting for the main page; relogin starts over.
  void wipeThenRelogin() {
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_LOCKED));
    // Arrives while the account is locked, so the error is kept for the main page instead of being
    // shown at once. The wipe that follows has to discard it.
    f.emitEvent(errorEvent(api::API_BAD_STATE, "engine: stopped"));
    api::Event wiped;
    wiped.mutable_wiped();
    f.emitEvent(wiped);
    QVERIFY(f.settle());
    QCOMPARE(f.app->page(), QString("wiped"));

    f.app->relogin();
    QCOMPARE(f.app->page(), QString("login"));
    QCOMPARE(f.app->loginUsername(), QString("alice"));
    f.app->submitLogin("alice", "one two three");
    // Completes the login begun by submitLogin, which only remembers the name and passphrase until
    // an unlock password has been chosen.
    f.app->submitPassword("password1", "password1");
    QVERIFY(f.settle());
    QCOMPARE(f.app->page(), QString("main"));
    // Without the cleanup on a wipe, the engine error of the old account would appear here on the
    // first main page of the new login.
    QCOMPARE(f.app->mainError(), QString());
  }

  void resetFromMainLocksFirst() {
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_UNLOCKED));
    fc::hold(kLock);
    f.app->resetAccount();
    QCOMPARE(f.app->page(), QString("unlock"));
    QVERIFY(fc::waitHeld(kLock, 1, 5s));
    // The page has already changed, but the reset must wait for the lock to be answered. Sent
    // together, the two would overlap.
    QCOMPARE(sentCount(kResetAccount), size_t(0));
    f.app->resetAccount();  // the lock is still outstanding
    QCOMPARE(f.app->unlockError(), QString("please wait"));
    fc::release(kLock);
    QVERIFY(f.settle());
    // Two calls were made, but the second was refused while the lock was outstanding, so exactly
    // one reset reaches the core.
    QCOMPARE(sentCount(kResetAccount), size_t(1));
    QCOMPARE(f.app->page(), QString("welcome"));
    QCOMPARE(f.app->username(), QString());
    QCOMPARE(f.app->unlockError(), QString());
    QVERIFY(!f.app->serverConfigured());
  }

  // After a failed reset the controller asks what is left: an account that is gone is not shown as locked.
  void resetFailures_data() {
    QTest::addColumn<fc::Reply>("lockReply");
    QTest::addColumn<fc::Reply>("statusReply");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("unlockError");
    QTest::addColumn<QString>("welcomeError");
    QTest::addColumn<QString>("username");
    QTest::newRow("account still there") << ok() << ok(statusResult(api::STATE_LOCKED)) << "unlock" << kResetFailure
                                         << ""
                                         << "alice";
    // The reset reported a failure although the account is gone. The message therefore moves to
    // the welcome page, and the username is dropped with the account.
    QTest::newRow("account already gone") << ok() << ok(statusResult(api::STATE_NEEDS_ONBOARDING, "")) << "welcome"
                                          << "" << kResetFailure << "";
    // If the status cannot be read either, the controller stays on the unlock page and shows the
    // reset's error, not the second one.
    QTest::newRow("status fails too") << ok() << failure(api::API_INTERNAL, "closed") << "unlock" << kResetFailure << ""
                                      << "alice";
    // A refused lock ends the sequence before the reset, so its own message is shown instead of
    // the reset's failure.
    QTest::newRow("lock refused") << failure(api::API_BAD_STATE, "cannot lock") << ok() << "unlock"
                                  << "cannot lock"
                                  << ""
                                  << "alice";
  }
  void resetFailures() {
    QFETCH(fc::Reply, lockReply);
    QFETCH(fc::Reply, statusReply);
    QFETCH(QString, page);
    QFETCH(QString, unlockError);
    QFETCH(QString, welcomeError);
    QFETCH(QString, username);
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_UNLOCKED));
    fc::queueReply(kLock, lockReply);
    fc::queueReply(kResetAccount, failure(api::API_INTERNAL, kResetFailure.toStdString()));
    // Queued after startup has had its own status answer, so this one serves the question asked
    // after the failed reset.
    fc::queueReply(kStatus, statusReply);
    f.app->resetAccount();
    QVERIFY(f.settle());
    QCOMPARE(f.app->page(), page);
    QCOMPARE(f.app->unlockError(), unlockError);
    QCOMPARE(f.app->welcomeError(), welcomeError);
    QCOMPARE(f.app->username(), username);
  }

  void busyCounting() {
    ControllerFixture f;
    f.app->goServer("register");
    QSignalSpy busy(f.app.get(), &AppController::busyChanged);
    // Holding two different commands makes two requests outstanding at once, which is what tells a
    // counter from a simple flag.
    fc::hold(kProbeServer);
    fc::hold(kSetProxy);
    f.app->probeServer("chat.example.org");
    f.app->saveProxy(false, "", 0, "", "", true);
    QVERIFY(f.app->busy());
    QCOMPARE(busy.count(), 1);
    fc::release(kProbeServer);
    // The count falls from 2 to 1. Busy has to stay true without another signal, because it is
    // announced only when it changes.
    QVERIFY(waitFor([&] { return f.app->pendingRequests() == 1; }));
    QVERIFY(f.app->busy());
    QCOMPARE(busy.count(), 1);
    fc::release(kSetProxy);
    QVERIFY(f.settle());
    QVERIFY(!f.app->busy());
    QCOMPARE(busy.count(), 2);
    f.app->refreshServer();  // not busy
    QVERIFY(f.settle());
    QCOMPARE(busy.count(), 2);

    // Results for ids never sent, or already answered, change nothing.
    Q_EMIT f.core->resultReady(9999, api::Result());
    // Id 1 belongs to a request that was answered long ago. Counting its result again would push
    // the number of outstanding requests below zero and upset the busy state.
    Q_EMIT f.core->resultReady(1, api::Result());
    QCOMPARE(busy.count(), 2);
    QCOMPARE(f.app->pendingRequests(), 0);
  }

  void idleLockOnlyOnMain() {
    ControllerFixture f;
    f.app->setIdleLockMs(30);
    // The timer does not repeat: once it has fired it stays inactive, so a stopped timer here
    // shows that the idle time really ran out.
    QVERIFY(waitFor([&] { return !f.app->idleTimer().isActive(); }));
    QCOMPARE(f.app->page(), QString("welcome"));  // the quiet time passed: nothing on another page
    QCOMPARE(sentCount(kLock), size_t(0));

    QVERIFY(f.startAt(api::STATE_UNLOCKED));  // entering the main page starts the stopped timer again
    QVERIFY(waitFor([&] { return f.app->page() == QLatin1String("unlock"); }));
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kLock), size_t(1));

    const int interval = f.app->idleTimer().interval();
    f.app->setIdleLockMs(0);
    // Zero and negative times are ignored and the earlier interval stays in force, so neither
    // value turns the idle lock off or makes it fire at once.
    f.app->setIdleLockMs(-5);
    QCOMPARE(f.app->idleTimer().interval(), interval);
  }

  void idleTimerRestartedByInput_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("restarts");
    QTest::newRow("mouse press") << int(QEvent::MouseButtonPress) << true;
    QTest::newRow("mouse release") << int(QEvent::MouseButtonRelease) << true;
    QTest::newRow("mouse move") << int(QEvent::MouseMove) << true;
    QTest::newRow("key press") << int(QEvent::KeyPress) << true;
    QTest::newRow("key release") << int(QEvent::KeyRelease) << true;
    QTest::newRow("wheel") << int(QEvent::Wheel) << true;
    QTest::newRow("touch begin") << int(QEvent::TouchBegin) << true;
    QTest::newRow("touch update") << int(QEvent::TouchUpdate) << true;
    QTest::newRow("touch end") << int(QEvent::TouchEnd) << false;
    // A double click does not restart the timer by itself. Qt also sends the ordinary press and
    // release events around it, and those do.
    QTest::newRow("double click") << int(QEvent::MouseButtonDblClick) << false;
    QTest::newRow("hover") << int(QEvent::HoverMove) << false;
    QTest::newRow("timer") << int(QEvent::Timer) << false;
  }
  void idleTimerRestartedByInput() {
    QFETCH(int, type);
    QFETCH(bool, restarts);
    ControllerFixture f;
    f.app->setIdleLockMs(1);  // on the welcome page it runs out and stays stopped
    QVERIFY(waitFor([&] { return !f.app->idleTimer().isActive(); }));
    // The target is a bare object unknown to the controller, so the event can only be noticed by
    // watching the whole application, not one window.
    QObject target;
    QEvent event(static_cast<QEvent::Type>(type));
    // sendEvent delivers synchronously and the timer needs the event loop to fire, so even a 1 ms
    // timer is still active when the next line looks.
    QCoreApplication::sendEvent(&target, &event);
    QCOMPARE(f.app->idleTimer().isActive(), restarts);
  }

  // A notice stays 3 s after it was last set; clearing it, or setting it empty, starts no timer.
  void toastNotice() {
    ControllerFixture f;
    QSignalSpy changed(f.app.get(), &AppController::toastChanged);
    f.app->setToast(QString());
    // Setting an empty notice is announced even though the text was empty before. The total of
    // four below counts on it.
    QCOMPARE(changed.count(), 1);
    QVERIFY(!f.app->toastTimer().isActive());
    QCOMPARE(f.app->toastTimer().interval(), 3000);
    f.app->setToast("Copied");
    QTest::qWait(1000);
    f.app->setToast("Image copied");  // the second notice gets its full time
    // About 1000 ms of the first notice have passed. Had its timer simply run on, at most about
    // 2000 ms would remain, so a value above 2500 proves a restart.
    QVERIFY(f.app->toastTimer().remainingTime() > 2500);
    QCOMPARE(f.app->toast(), QString("Image copied"));
    QTRY_COMPARE_WITH_TIMEOUT(f.app->toast(), QString(), 5000);
    // The four are the empty notice, "Copied", "Image copied" and the clearing when the time runs
    // out.
    QCOMPARE(changed.count(), 4);
    QVERIFY(!f.app->toastTimer().isActive());
  }

  void entropyCollection() {
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_NEEDS_ONBOARDING));
    api::Result passphrase;
    passphrase.mutable_passphrase()->set_passphrase("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12");
    fc::queueReply(kGeneratePassphrase, ok(passphrase));
    f.app->addEntropyKey(65, "a");  // not on the register page: ignored
    QCOMPARE(f.app->entropyCount(), 0);
    f.app->goRegister();
    // Stops one press short of the target of 40. The first press has no text and the others carry
    // a character of two UTF-8 bytes, so the records differ in length.
    for (int i = 0; i < 39; ++i) f.app->addEntropyKey(65 + i, i == 0 ? QString() : QStringLiteral("é"));
    QCOMPARE(f.app->entropyCount(), 39);
    QCOMPARE(sentCount(kGeneratePassphrase), size_t(0));
    // The fortieth press reaches the target and causes the request. Its text is a single byte.
    f.app->addEntropyKey(16777220, "\r");
    f.app->addEntropyKey(1, "x");  // requested already
    QVERIFY(f.settle());
    QCOMPARE(f.app->entropyCount(), 40);
    QCOMPARE(f.app->generatedPassphrase(), QString("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12"));
    f.app->addEntropyKey(2, "y");  // a passphrase is shown
    QVERIFY(f.settle());

    const auto commands = sent(kGeneratePassphrase);
    QCOMPARE(commands.size(), size_t(1));
    const std::string& buf = commands[0].generate_passphrase().user_entropy();
    // Each record is a 4-byte key, the text and an 8-byte time. That is 12 bytes for the first
    // press, 38 times 14 for the middle ones and 13 for the last: 12 + 532 + 13 = 557.
    QCOMPARE(buf.size(), size_t(12 + 38 * (12 + 2) + 13));  // key, UTF-8 text, time per press
    size_t at = 0;
    int64_t last = -1;
    for (int i = 0; i < 40; ++i) {
      int32_t key = 0;
      // The texts vary in length, so the numbers may lie at unaligned addresses. Copying the bytes
      // is valid there, where reading through a cast pointer would not be.
      std::memcpy(&key, buf.data() + at, 4);
      QCOMPARE(key, i < 39 ? 65 + i : 16777220);
      // Skips the key and the text just passed: no bytes of text for press 0, two for presses 1 to
      // 38 and one for press 39.
      at += 4 + (i == 0 ? 0 : i < 39 ? 2 : 1);
      int64_t ns = 0;
      std::memcpy(&ns, buf.data() + at, 8);
      at += 8;
      if (i == 0) QVERIFY(ns < 1000000000);  // measured from the first press
      // Equal times are allowed, since two presses may fall on the same clock reading. Starting
      // from -1 lets the first time be 0.
      QVERIFY(ns >= last);
      last = ns;
    }
  }

  void failedPassphraseStartsOver() {
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_NEEDS_ONBOARDING));
    fc::queueReply(kGeneratePassphrase, failure(api::API_NETWORK));
    f.app->goRegister();
    for (int i = 0; i < 40; ++i) f.app->addEntropyKey(i, "k");
    QVERIFY(f.settle());
    // The presses already used are thrown away, so the person can type a full new set. Staying at
    // 40 would leave the page with no passphrase and no way to ask again.
    QCOMPARE(f.app->entropyCount(), 0);
    QCOMPARE(f.app->registerError(), QString("network error"));
  }

  void usernameCheckDebouncedAndGuarded() {
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_NEEDS_ONBOARDING));
    f.app->goRegister();
    // Three quick edits must lead to one request, for the last text with its spaces trimmed. The
    // checking flag is already true while the delay still runs.
    f.app->checkUsername("a");
    f.app->checkUsername("al");
    f.app->checkUsername("  alice  ");
    QVERIFY(f.app->usernameChecking());
    QVERIFY(waitFor([] { return sentCount(kCheckUsername) >= 1; }));
    QVERIFY(f.settle());
    QCOMPARE(sent(kCheckUsername).size(), size_t(1));
    QCOMPARE(sent(kCheckUsername).at(0).check_username().username(), std::string("alice"));
    QVERIFY(f.app->usernameAvailable());
    QVERIFY(!f.app->usernameChecking());

    // A name typed on during a check: the old answer is not shown, the newest name is checked after it.
    fc::hold(kCheckUsername);
    fc::queueReply(kCheckUsername, failure(api::API_USERNAME_TAKEN, "taken"));
    f.app->checkUsername("bob");
    // The command leaves only when the delay timer fires in this thread's event loop. Blocking in
    // waitHeld would keep the timer from firing, so it is asked with a zero wait and repeated.
    QVERIFY(waitFor([] { return fc::waitHeld(kCheckUsername, 1, 0ms); }));
    f.app->checkUsername("bobby");
    QTest::qWait(300);  // the debounce runs out while the check is outstanding
    fc::release(kCheckUsername);
    // The three requests are for "alice", "bob" and "bobby". The last goes out only after the one
    // for "bob" has been answered.
    QVERIFY(waitFor([] { return sentCount(kCheckUsername) >= 3; }));
    QVERIFY(f.settle());
    QCOMPARE(sent(kCheckUsername).at(2).check_username().username(), std::string("bobby"));
    // The held answer said "taken", but it was about "bob". Shown next to "bobby", it would be
    // wrong.
    QCOMPARE(f.app->usernameError(), QString());
    QVERIFY(f.app->usernameAvailable());

    f.app->checkUsername("   ");  // a cleared field stops the check
    QVERIFY(!f.app->usernameChecking());
    QVERIFY(!f.app->usernameAvailable());
  }

  void registerResults_data() {
    QTest::addColumn<fc::Reply>("reply");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("registerError");
    QTest::addColumn<QString>("setpwError");
    // A refusal that concerns the name leads back to the register page, where the name can be
    // changed. A network failure stays on the password page, where the same data can be submitted
    // again.
    QTest::newRow("taken") << failure(api::API_USERNAME_TAKEN, "x") << "register"
                           << "username taken"
                           << "";
    QTest::newRow("invalid") << failure(api::API_INVALID_ARGUMENT, "identity: invalid username") << "register"
                             << "identity: invalid username"
                             << "";
    QTest::newRow("network") << failure(api::API_NETWORK, "x") << "setpw"
                             << ""
                             << "network error";
    QTest::newRow("success") << ok() << "main"
                             << ""
                             << "";
  }
  void registerResults() {
    QFETCH(fc::Reply, reply);
    QFETCH(QString, page);
    QFETCH(QString, registerError);
    QFETCH(QString, setpwError);
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_NEEDS_ONBOARDING));
    api::Result passphrase;
    passphrase.mutable_passphrase()->set_passphrase("correct horse");
    fc::queueReply(kGeneratePassphrase, ok(passphrase));
    f.app->goRegister();
    // Reaches the target of 40 presses, so that the queued passphrase is requested. Registration
    // uses that passphrase later.
    for (int i = 0; i < 40; ++i) f.app->addEntropyKey(i, "k");
    f.app->checkUsername("carol");
    QVERIFY(waitFor([] { return sentCount(kCheckUsername) >= 1; }));
    QVERIFY(f.settle());

    f.app->submitRegister("carla", true);  // not the checked name: nothing
    QCOMPARE(f.app->page(), QString("register"));
    f.app->submitRegister("carol", false);
    QCOMPARE(f.app->registerError(), QString("please confirm you saved the passphrase"));
    f.app->submitRegister(" carol ", true);
    QCOMPARE(f.app->page(), QString("setpw"));

    fc::queueReply(kRegister, reply);
    // This input is both too short and mismatched. The length is checked first, so only that error
    // is shown.
    f.app->submitPassword("1234567", "different");
    QCOMPARE(f.app->setpwError(), QString("password must be at least 8 characters"));
    // Four emoji are eight UTF-16 units but four characters.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
    // The length counts characters, not QString units: size() would report 8 for this text and let
    // it pass the minimum of 8.
    f.app->submitPassword(emoji, emoji);
    QCOMPARE(f.app->setpwError(), QString("password must be at least 8 characters"));
    f.app->submitPassword("12345678", "different");
    QCOMPARE(f.app->setpwError(), QString("passwords do not match"));
    f.app->submitPassword("12345678", "12345678");
    QVERIFY(f.settle());
    QCOMPARE(f.app->page(), page);
    QCOMPARE(f.app->registerError(), registerError);
    QCOMPARE(f.app->setpwError(), setpwError);
    const api::Register cmd = sent(kRegister).at(0).register_();
    QCOMPARE(cmd.username(), std::string("carol"));
    QCOMPARE(cmd.passphrase(), std::string("correct horse"));
    QCOMPARE(cmd.unlock_password(), std::string("12345678"));
    if (page == QLatin1String("main")) {
      QCOMPARE(f.app->username(), QString("carol"));
      QCOMPARE(f.app->generatedPassphrase(), QString());
    } else {
      // After a failure the passphrase has to survive, because the person has already saved it and
      // the next attempt must use the same one. After a success it is no longer kept.
      QCOMPARE(f.app->generatedPassphrase(), QString("correct horse"));
    }
  }

  void loginRefusedReturnsToLogin() {
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_NEEDS_ONBOARDING));
    f.app->goLogin();
    f.app->submitLogin("  ", "x");
    QCOMPARE(f.app->loginError(), QString("username required"));
    // A passphrase made only of spaces and line breaks counts as empty, so it is refused before
    // the password page is shown.
    f.app->submitLogin("bob", " \n ");
    QCOMPARE(f.app->loginError(), QString("passphrase required"));
    // Spaces around the name are removed, and each run of spaces and line breaks in the passphrase
    // becomes one space, so "  word1 \n  word2 " is sent as "word1 word2".
    f.app->submitLogin("  bob ", "  word1 \n  word2 ");
    QCOMPARE(f.app->page(), QString("setpw"));
    fc::queueReply(kLogin, failure(api::API_WRONG_PASSPHRASE, "engine: wrong passphrase"));
    f.app->submitPassword("password", "password");
    QVERIFY(f.settle());
    const api::Login cmd = sent(kLogin).at(0).login();
    QCOMPARE(cmd.username(), std::string("bob"));
    QCOMPARE(cmd.passphrase(), std::string("word1 word2"));
    QCOMPARE(f.app->page(), QString("login"));
    QCOMPARE(f.app->loginError(), QString("wrong passphrase"));
    // The name is kept for the next attempt, although the passphrase has been dropped.
    QCOMPARE(f.app->loginUsername(), QString("bob"));
    f.app->submitPassword("password", "password");  // the remembered passphrase is gone
    QCOMPARE(f.app->setpwError(), QString("start over from the welcome page"));
  }

  void quitLocksFirstOnMain() {
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_UNLOCKED));
    fc::hold(kLock);
    f.app->quitApp();
    // The second call comes while the lock is outstanding. It must neither send another lock nor
    // quit early, so the final counts stay at one each.
    f.app->quitApp();
    QCOMPARE(f.app->page(), QString("unlock"));
    QVERIFY(fc::waitHeld(kLock, 1, 5s));
    // Quitting waits for the lock's answer, so the application does not end while the core is
    // still locking the account.
    QCOMPARE(f.quits, 0);
    fc::release(kLock);
    QVERIFY(f.settle());
    QCOMPARE(f.quits, 1);
    QCOMPARE(sentCount(kLock), size_t(1));

    ControllerFixture g;
    QVERIFY(g.startAt(api::STATE_LOCKED));
    g.app->quitApp();
    // On the unlock page there is nothing left to lock, so the quit follows at once, without a
    // command or a wait.
    QCOMPARE(g.quits, 1);
    QCOMPARE(sentCount(kLock), size_t(0));
  }
};

QTEST_MAIN(LockFlowTest)
#include "app_controller_lockflow_test.moc"
