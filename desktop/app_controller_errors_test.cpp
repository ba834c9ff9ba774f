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

api::Event deviceAdded(const std::string& user, const std::string& device, bool own) {
  api::Event e;
  auto* d = e.mutable_device_added();
  d->set_username(user);
  d->set_device_id(device);
  d->set_fingerprint("fp-" + device);
  d->set_own(own);
  return e;
}

const QString kSecureStorage =
    "Secure storage is unavailable. Unlock your keyring (or start it, for example by logging in to your desktop "
    "session) and try again.";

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
  void errorText_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("wrong password") << int(api::API_WRONG_PASSWORD) << "vault: wrong password"
                                    << "wrong password";
    QTest::newRow("not found") << int(api::API_NOT_FOUND) << "store: not found"
                               << "not found";
    QTest::newRow("network") << int(api::API_NETWORK) << "transport: network error: offline"
                             << "network error";
    QTest::newRow("identity") << int(api::API_IDENTITY_MISMATCH) << "x"
                              << "identity mismatch";
    QTest::newRow("taken") << int(api::API_USERNAME_TAKEN) << ""
                           << "username taken";
    QTest::newRow("rate") << int(api::API_RATE_LIMITED) << "x"
                          << "rate limited, try again later";
    QTest::newRow("passphrase") << int(api::API_WRONG_PASSPHRASE) << "x"
                                << "wrong passphrase";
    QTest::newRow("server identity") << int(api::API_SERVER_IDENTITY_CHANGED) << "x"
                                     << AppController::serverIdentityChangedText();
    // The core's own texts are for developers: a person reads the text of its kind or fixed answer.
    QTest::newRow("invalid username") << int(api::API_INVALID_ARGUMENT) << "identity: invalid username"
                                      << "Invalid username: use 3 to 32 lower-case letters, digits or underscores.";
    QTest::newRow("unsupported") << int(api::API_INVALID_ARGUMENT) << "unsupported command quorl.api.v1.StartCall"
                                 << "This feature is not available yet.";
    QTest::newRow("other argument") << int(api::API_INVALID_ARGUMENT) << "empty query"
                                    << "The request was not accepted.";
    QTest::newRow("no text") << int(api::API_BAD_STATE) << ""
                             << "This cannot be done right now.";
    QTest::newRow("not set up") << int(api::API_BAD_STATE) << "this device is already set up"
                                << "This device is already set up.";
    QTest::newRow("local data missing")
        << int(api::API_BAD_STATE) << "local data missing on this device; permanently sign out and log in again"
        << "This account's local data is missing from this device. Sign out of this account permanently, then log "
           "in again with your passphrase.";
    QTest::newRow("secure storage") << int(api::API_INTERNAL) << "secure storage unavailable" << kSecureStorage;
    QTest::newRow("keyring refused") << int(api::API_INTERNAL)
                                     << "vault: store hw secret: secret-service: set hw_secret: no default keyring"
                                     << kSecureStorage;
    QTest::newRow("internal") << int(api::API_INTERNAL) << "store: disk I/O error"
                              << "Something went wrong. The details are in the log.";
    QTest::newRow("removed device") << int(api::API_FORBIDDEN) << "this device has been removed: revoked"
                                    << "This device has been removed from your account.";
    QTest::newRow("previous device") << int(api::API_NETWORK)
                                     << "previous device could not be removed; please remove it from the device list"
                                     << "The previous device of this account could not be removed: remove it from "
                                        "the device list.";
    QTest::newRow("success code") << int(api::API_OK) << ""
                                  << "error 0";
    QTest::newRow("markup never shown") << int(api::API_FORBIDDEN) << "<b>blocked</b> &amp;"
                                        << "Not allowed.";
  }
  void errorText() {
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(QString, text);
    api::Result r;
    r.set_error(static_cast<api::ApiError>(code));
    r.set_error_message(message.toStdString());
    QCOMPARE(AppController::errorText(r), text);
  }

  // Every error kind the core can return has a text of its own for people; the core's text goes to the log.
  void everyKindHasAPersonText() {
    const auto* kinds = api::ApiError_descriptor();
    for (int i = 0; i < kinds->value_count(); ++i) {
      const auto code = static_cast<api::ApiError>(kinds->value(i)->number());
      if (code == api::API_OK) continue;
      api::Result r;
      r.set_error(code);
      r.set_error_message("engine: raw internal text 7f3a");
      if (code != api::API_SERVER_IDENTITY_CHANGED)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("raw internal text 7f3a"));
      const QString text = AppController::errorText(r);
      QVERIFY2(!text.isEmpty() && !text.contains("7f3a") && !text.startsWith("error "),
               kinds->value(i)->name().c_str());
    }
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
    if (call) {
      api::Event ringing;
      auto* info = ringing.mutable_incoming_call()->mutable_call();
      info->set_call_id("c1");
      info->set_conv_id("bob");
      info->set_state(api::CALL_RINGING);
      f.emitEvent(ringing);
    }
    if (sheet == QLatin1String("newchat")) f.app->showNewChat();
    if (sheet == QLatin1String("newgroup")) f.app->showNewGroup();
    if (sheet == QLatin1String("devices")) f.app->showDevices();
    if (sheet == QLatin1String("settings")) f.app->showSettings();
    f.app->setProxyDialogOpen(proxyDialog);
    QVERIFY(f.settle());
    QCOMPARE(f.app->page(), page);
    for (const QString& line : kErrorLines)
      QVERIFY2(f.app->property(qPrintable(line)).toString().isEmpty(), qPrintable(line));

    f.emitEvent(errorEvent(static_cast<api::ApiError>(code), "<i>it broke</i>"));
    QVERIFY(f.settle());
    const QString text = AppController::failureText(static_cast<api::ApiError>(code), "<i>it broke</i>");
    QVERIFY(!text.contains("it broke"));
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
             AppController::serverIdentityChangedText() +
                 QStringLiteral("\nNo server is configured on this device: permanently sign out and choose a server."));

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
    f.emitEvent(errorEvent(api::API_FORBIDDEN, "device revoked"));
    QVERIFY(f.settle());
    fc::queueReply(kDeleteConversation, failure(api::API_FORBIDDEN, "forbidden"));
    f.app->deleteConversation("carol");  // the main page's own line, with the same text
    QVERIFY(f.settle());
    QCOMPARE(f.app->mainError(), QString("Not allowed."));  // the same text once
    f.emitEvent(errorEvent(api::API_BAD_STATE, "sync failed"));
    QVERIFY(f.settle());
    QCOMPARE(f.app->mainError(), QString("Not allowed.\nThis cannot be done right now."));
    QCOMPARE(changed.count(), 3);

    f.app->lock();  // the page's own line goes, the account's stays
    QCOMPARE(f.app->mainError(), QString("Not allowed."));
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
