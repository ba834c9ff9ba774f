// Error texts, the routing of error events to the error line on screen, mainError and the device warning.

#include <QSignalSpy>
#include <QtTest>

#include "desktop/testing/test_support.h"

using namespace testing;

namespace {

api::Event errorEvent(api::ApiError code, const std::string& message) {
  api::Event e;
  e.mutable_error()->set_code(code);
  e.mutable_error()->set_message(message);
  return e;
}

api::Event ringingCall() {
  api::Event ringing;
  auto* info = ringing.mutable_incoming_call()->mutable_call();
  info->set_call_id("c1");
  info->set_conv_id("bob");
  info->set_state(api::CALL_RINGING);
  return ringing;
}

api::Event deviceAdded(const std::string& user, const std::string& device, bool own) {
  api::Event e;
  auto* d = e.mutable_device_added();
  d->set_username(user);
  d->set_device_id(device);
  d->set_fingerprint("fp-" + device);
  d->set_own(own);
  return e;
}

const QStringList kErrorLines{"welcomeError", "registerError", "loginError",   "setpwError",    "unlockError",
                              "serverError",  "proxyError",    "newchatError", "newgroupError", "chatError",
                              "devicesError", "settingsError", "callError",    "mainError"};

// Replies that load nothing, so that opening a conversation or a sheet leaves the error lines empty.
void scriptEmptyLists() {
  api::Result messages;
  messages.mutable_messages();
  fc::setReply(kListMessages, ok(messages));
  api::Result devices;
  devices.mutable_devices();
  fc::setReply(api::Command::kListDevices, ok(devices));
}

}  // namespace

class ErrorsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Every kind, as the result of a request and as an event. A result of the listed kinds reads a fixed text;
  // every other result, and every event, reads the core's own message, which says what to change, or
  // "error N" without one.
  void errorTable_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("event");
    const QString identity = AppController::serverIdentityChangedText();
    const auto row = [](const char* tag, api::ApiError code, const QString& message, const QString& result,
                        const QString& event) { QTest::newRow(tag) << int(code) << message << result << event; };
    row("wrong password", api::API_WRONG_PASSWORD, "vault: wrong password", "wrong password", "vault: wrong password");
    row("not found", api::API_NOT_FOUND, "store: not found", "not found", "store: not found");
    row("network", api::API_NETWORK, "transport: network error: offline", "network error",
        "transport: network error: offline");
    row("identity mismatch", api::API_IDENTITY_MISMATCH, "store: pinned identity mismatch", "identity mismatch",
        "store: pinned identity mismatch");
    row("username taken", api::API_USERNAME_TAKEN, "", "username taken", "error 12");
    row("rate limited", api::API_RATE_LIMITED, "transport: server error: ERR_RATE_LIMITED",
        "rate limited, try again later", "transport: server error: ERR_RATE_LIMITED");
    row("wrong passphrase", api::API_WRONG_PASSPHRASE, "invalid argument: wrong passphrase", "wrong passphrase",
        "invalid argument: wrong passphrase");
    row("server identity", api::API_SERVER_IDENTITY_CHANGED, "transport: server identity changed", identity, identity);
    row("server identity, no text", api::API_SERVER_IDENTITY_CHANGED, "", identity, identity);
    for (const char* limit :
         {"invalid argument: at most 50 members", "invalid argument: group name must be 1..64 characters",
          "invalid argument: text must be 1..16KiB of UTF-8"})
      row(limit, api::API_INVALID_ARGUMENT, limit, limit, limit);
    row("invalid argument, no text", api::API_INVALID_ARGUMENT, "", "error 1", "error 1");
    row("wiped", api::API_WIPED, "vault: wiped", "vault: wiped", "vault: wiped");
    row("locked", api::API_LOCKED, "app is locked", "app is locked", "app is locked");
    row("server", api::API_SERVER, "transport: server error: ERR_INTERNAL", "transport: server error: ERR_INTERNAL",
        "transport: server error: ERR_INTERNAL");
    row("forbidden", api::API_FORBIDDEN, "this device has been removed: revoked",
        "this device has been removed: revoked", "this device has been removed: revoked");
    row("internal", api::API_INTERNAL, "store: disk I/O error", "store: disk I/O error", "store: disk I/O error");
    row("secure storage", api::API_INTERNAL, "secure storage unavailable", "secure storage unavailable",
        "secure storage unavailable");
    row("bad state", api::API_BAD_STATE, "choose a server first", "choose a server first", "choose a server first");
    const QString missing = "local data missing on this device; permanently sign out and log in again";
    row("local data missing", api::API_BAD_STATE, missing, missing, missing);
    row("bad state, no text", api::API_BAD_STATE, "", "error 11", "error 11");
    const QString clock =
        "This computer's clock differs from the server's by more than a few minutes, so the server refuses the "
        "connection. Set the right date, time and time zone; the app then connects by itself.";
    row("wrong clock", api::API_SERVER, clock, clock, clock);
    row("call participant", api::API_CALL_UNAUTHORIZED, "unauthorized call participant ignored",
        "unauthorized call participant ignored", "unauthorized call participant ignored");
    row("success code", api::API_OK, "", "error 0", "error 0");
    // Error lines show plain text, so markup in a message is shown as written.
    row("markup", api::API_FORBIDDEN, "<b>blocked</b> &amp;", "<b>blocked</b> &amp;", "<b>blocked</b> &amp;");
  }
  void errorTable() {
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(QString, result);
    QFETCH(QString, event);
    const auto kind = static_cast<api::ApiError>(code);
    const bool logged = !message.isEmpty() && kind != api::API_SERVER_IDENTITY_CHANGED;  // the core's words
    if (logged) QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(message)));
    api::Result r;
    r.set_error(kind);
    r.set_error_message(message.toStdString());
    QCOMPARE(AppController::errorText(r), result);

    // The event on the main page during a call: a refused participant shows on the call overlay, an account
    // error and any other event on the main page's error line.
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_UNLOCKED));
    f.emitEvent(ringingCall());
    QVERIFY(f.settle());
    if (logged) QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(message)));
    f.emitEvent(errorEvent(kind, message.toStdString()));
    QVERIFY(f.settle());
    const bool onCall = kind == api::API_CALL_UNAUTHORIZED;
    QCOMPARE(f.app->callError(), onCall ? event : QString());
    QCOMPARE(f.app->mainError(), onCall ? QString() : event);
  }

  void routing_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<bool>("conversation");
    QTest::addColumn<bool>("call");
    QTest::addColumn<bool>("proxyDialog");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("lines");  // the error lines that show the text

    const int other = api::API_BAD_STATE;
    const int forbidden = api::API_FORBIDDEN;
    const int identity = api::API_SERVER_IDENTITY_CHANGED;
    const int call = api::API_CALL_UNAUTHORIZED;
    QTest::newRow("welcome") << "welcome"
                             << "" << false << false << false << other << QStringList{"welcomeError"};
    QTest::newRow("server") << "server"
                            << "" << false << false << false << other << QStringList{"serverError"};
    QTest::newRow("proxy dialog") << "server"
                                  << "" << false << false << true << other << QStringList{"proxyError"};
    QTest::newRow("proxy dialog, account")
        << "server"
        << "" << false << false << true << forbidden << QStringList{"serverError", "mainError"};
    QTest::newRow("register") << "register"
                              << "" << false << false << false << other << QStringList{"registerError"};
    QTest::newRow("login") << "login"
                           << "" << false << false << false << other << QStringList{"loginError"};
    QTest::newRow("setpw") << "setpw"
                           << "" << false << false << false << other << QStringList{"setpwError"};
    QTest::newRow("unlock") << "unlock"
                            << "" << false << false << false << other << QStringList{"unlockError"};
    QTest::newRow("unlock, identity") << "unlock"
                                      << "" << false << false << false << identity
                                      << QStringList{"unlockError", "mainError"};
    QTest::newRow("wiped") << "wiped"
                           << "" << false << false << false << other << QStringList{};
    QTest::newRow("wiped, account") << "wiped"
                                    << "" << false << false << false << forbidden << QStringList{"mainError"};
    QTest::newRow("main") << "main"
                          << "" << false << false << false << other << QStringList{"mainError"};
    QTest::newRow("main, chat") << "main"
                                << "" << true << false << false << other << QStringList{"chatError"};
    QTest::newRow("main, account") << "main"
                                   << "" << true << false << false << forbidden << QStringList{"mainError"};
    QTest::newRow("new chat") << "main"
                              << "newchat" << true << false << false << other << QStringList{"newchatError"};
    QTest::newRow("new group") << "main"
                               << "newgroup" << false << false << false << other << QStringList{"newgroupError"};
    QTest::newRow("devices") << "main"
                             << "devices" << false << false << false << other << QStringList{"devicesError"};
    QTest::newRow("settings") << "main"
                              << "settings" << false << false << false << other << QStringList{"settingsError"};
    QTest::newRow("call participant") << "main"
                                      << "" << true << true << false << call << QStringList{"callError"};
    QTest::newRow("call participant, no call") << "main"
                                               << "" << true << false << false << call << QStringList{"chatError"};
  }
  void routing() {
    QFETCH(QString, page);
    QFETCH(QString, sheet);
    QFETCH(bool, conversation);
    QFETCH(bool, call);
    QFETCH(bool, proxyDialog);
    QFETCH(int, code);
    QFETCH(QStringList, lines);
    const int identity = api::API_SERVER_IDENTITY_CHANGED;

    ControllerFixture f;
    scriptEmptyLists();
    const bool toMain = page == QLatin1String("main");
    const api::AppState state = toMain                            ? api::STATE_UNLOCKED
                                : page == QLatin1String("unlock") ? api::STATE_LOCKED
                                : page == QLatin1String("wiped")  ? api::STATE_WIPED
                                                                  : api::STATE_NEEDS_ONBOARDING;
    QVERIFY(f.startAt(state));
    if (page == QLatin1String("server")) f.app->goServer(QString());
    if (page == QLatin1String("register")) f.app->goRegister();
    if (page == QLatin1String("login")) f.app->goLogin();
    if (page == QLatin1String("setpw")) f.app->submitLogin("bob", "one two");
    if (conversation) f.app->openConversation("bob");
    if (call) f.emitEvent(ringingCall());
    if (sheet == QLatin1String("newchat")) f.app->showNewChat();
    if (sheet == QLatin1String("newgroup")) f.app->showNewGroup();
    if (sheet == QLatin1String("devices")) f.app->showDevices();
    if (sheet == QLatin1String("settings")) f.app->showSettings();
    f.app->setProxyDialogOpen(proxyDialog);
    QVERIFY(f.settle());
    QCOMPARE(f.app->page(), page);
    for (const QString& line : kErrorLines)
      QVERIFY2(f.app->property(qPrintable(line)).toString().isEmpty(), qPrintable(line));

    f.emitEvent(errorEvent(static_cast<api::ApiError>(code), "engine: it broke"));
    QVERIFY(f.settle());
    const QString text =
        code == identity ? AppController::serverIdentityChangedText() : QStringLiteral("engine: it broke");
    for (const QString& line : kErrorLines) {
      const QString expected = lines.contains(line) ? text : QString();
      QCOMPARE(f.app->property(qPrintable(line)).toString(), expected);
    }
  }

  // An error that arrives while the account is being unlocked is shown again once the main page is reached.
  void pendingMainError() {
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_LOCKED));
    f.emitEvent(errorEvent(api::API_BAD_STATE, "engine: no server configured"));
    f.emitEvent(errorEvent(api::API_SERVER_IDENTITY_CHANGED, ""));
    QVERIFY(f.settle());
    QCOMPARE(f.app->unlockError(), AppController::serverIdentityChangedText());
    f.app->unlock("password");
    QVERIFY(f.settle());
    QCOMPARE(f.app->page(), QString("main"));
    QCOMPARE(f.app->mainError(),
             AppController::serverIdentityChangedText() + QStringLiteral("\nengine: no server configured"));

    ControllerFixture g;  // goWelcome forgets it
    QVERIFY(g.startAt(api::STATE_NEEDS_ONBOARDING));
    g.app->goLogin();
    g.app->submitLogin("bob", "one two");
    g.emitEvent(errorEvent(api::API_NETWORK, "offline"));
    QVERIFY(g.settle());
    g.app->goWelcome();
    g.app->goLogin();
    g.app->submitLogin("bob", "one two");
    g.app->submitPassword("password", "password");
    QVERIFY(g.settle());
    QCOMPARE(g.app->page(), QString("main"));
    QCOMPARE(g.app->mainError(), QString());
  }

  void mainErrorComposition() {
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_UNLOCKED));
    QSignalSpy changed(f.app.get(), &AppController::mainErrorChanged);
    const QString revoked = "this device has been removed: revoked";
    f.emitEvent(errorEvent(api::API_FORBIDDEN, revoked.toStdString()));
    QVERIFY(f.settle());
    fc::queueReply(kDeleteConversation, failure(api::API_FORBIDDEN, revoked.toStdString()));
    f.app->deleteConversation("carol");  // the main page's own line, with the same text
    QVERIFY(f.settle());
    QCOMPARE(f.app->mainError(), revoked);  // the same text once
    f.emitEvent(errorEvent(api::API_BAD_STATE, "sync failed"));
    QVERIFY(f.settle());
    QCOMPARE(f.app->mainError(), revoked + "\nsync failed");
    QCOMPARE(changed.count(), 3);

    f.app->lock();  // the page's own line goes, the account's stays
    QCOMPARE(f.app->mainError(), revoked);
  }

  void deviceAlertKeepsTheNewestThree() {
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_LOCKED));  // shown on any page
    f.emitEvent(deviceAdded("alice", "d1", true));
    for (const char* device : {"d2", "d3", "d4"}) f.emitEvent(deviceAdded("bob", device, false));
    QVERIFY(f.settle());
    const QStringList lines = f.app->deviceAlert().split('\n');
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(0), QString("bob added a new device (d2); your messages to them now also go to it. If "
                                  "unexpected, compare the device code with them: fp-d2"));
    QVERIFY(lines.at(2).contains("(d4)"));

    f.app->dismissDeviceAlert();
    QCOMPARE(f.app->deviceAlert(), QString());
    f.emitEvent(deviceAdded("alice", "%2", true));  // values go in as they arrive
    QVERIFY(f.settle());
    QCOMPARE(f.app->deviceAlert(),
             QString("A new device (%2) was added to your account. If this was not you, your identity passphrase "
                     "is compromised: remove the device under Devices and reset your account. Device code: fp-%2"));
  }
};

QTEST_MAIN(ErrorsTest)
#include "app_controller_errors_test.moc"
