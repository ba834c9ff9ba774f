// The screens on the real controller, settings object and image provider, over the stand-in core library:
// a person's main road from the welcome page to a sent message, locking and quitting, driven only through
// object names, with every warning of the screens counted as a failure.

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <mutex>

#include "desktop/icon_provider.h"
#include "desktop/text_widths.h"
#include "desktop/media_provider.h"
#include "desktop/testing/test_support.h"
#include "desktop/ui_settings.h"

using namespace testing;

namespace {

// Warnings of the current test only: init() empties the list and cleanup() fails the test if
// anything is left in it.
QStringList screenWarnings;

// Once installed, this handler takes the place of the previous one, so it has to print each
// message itself to keep it visible. A message is kept only if it is above debug and info level
// and its text names a file of the screens' own module; warnings from elsewhere are printed but
// fail nothing.
void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  std::fprintf(stderr, "%s\n", qPrintable(message));
  if (type != QtDebugMsg && type != QtInfoMsg && message.contains(QLatin1String("qrc:/qt/qml/Quorl/"))) {
    screenWarnings << message;
  }
}

// What the stand-in core library answers, as a small account that exists once registered.
struct Script {
  // answer() holds this for a whole request, so a test that fills the fields under the same lock
  // is never seen half done.
  std::mutex mu;
  bool registered = false;
  // Counts unlock requests since reset(); the first is refused and later ones succeed.
  int unlockCalls = 0;
  std::string lastText;
  std::vector<api::Conversation> conversations;  // what the conversation list holds
  std::vector<api::Message> messages;            // what every conversation holds

  void reset() {
    std::lock_guard<std::mutex> lock(mu);
    registered = false;
    unlockCalls = 0;
    lastText.clear();
    conversations.clear();
    messages.clear();
  }

  // Parses the command and picks the reply by its case number. State carries over between
  // requests: kRegister changes what kStatus says next, and kUnlock counts its calls.
  fc::Reply answer(int bodyCase, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu);
    api::Command cmd;
    cmd.ParseFromString(bytes);
    api::Result r;
    switch (bodyCase) {
      case kStatus:
        return ok(statusResult(registered ? api::STATE_UNLOCKED : api::STATE_NEEDS_ONBOARDING,
                               registered ? "alice" : "", 3, true));
      case kGetServer: {
        auto* s = r.mutable_server();
        s->set_configured(true);
        s->set_url("wss://127.0.0.1:8443/ws");
        s->set_address("127.0.0.1:8443");
        s->set_server_id("stand-in");
        s->set_cert_sha256("9f86d081884c7d659a2feaa0c55ad015");
        return ok(r);
      }
      case kGeneratePassphrase:
        // Twelve words, so the text has 11 spaces, the number mainRoad() counts.
        r.mutable_passphrase()->set_passphrase(
            "abandon ability able about above absent absorb abstract absurd abuse access accident");
        return ok(r);
      case kRegister:
        registered = true;
        return ok();
      case kListConversations:
        // Holds only what a test put there. kStartDirect adds nothing to it, so the row for bob in
        // mainRoad() doesn't come from this list.
        for (const api::Conversation& c : conversations) *r.mutable_conversations()->add_items() = c;
        return ok(r);
      case kStartDirect:
        *r.mutable_conversation() = conversation(cmd.start_direct().username(), 0);
        return ok(r);
      case kListMessages:
        // Marks the message list as present even when there is nothing to add; the loop alone
        // would leave it unset.
        r.mutable_messages();
        for (const api::Message& m : messages) *r.mutable_messages()->add_items() = m;
        return ok(r);
      case kSendText: {
        lastText = cmd.send_text().text();
        // Every sent text gets the id m-1, by which mainRoad() finds its row and later updates it.
        // An empty conversation id falls back to bob.
        api::Message m = message("m-1", cmd.send_text().conv_id().empty() ? "bob" : cmd.send_text().conv_id(),
                                 QDateTime::currentMSecsSinceEpoch(), lastText, true);
        // The reply leaves the message in the sending state, so a test has to emit an event to
        // move it on.
        m.set_status(api::STATUS_SENDING);
        *r.mutable_message() = m;
        return ok(r);
      }
      case kUnlock:
        // The password itself isn't looked at. After reset() the first call makes the count 1 and
        // is refused with two attempts left; the second makes it 2 and succeeds.
        if (++unlockCalls == 1) {
          r.set_error(api::API_WRONG_PASSWORD);
          r.set_error_message("vault: wrong password");
          r.mutable_unlock()->set_remaining_attempts(2);
          return ok(r);
        }
        return ok();
      // Requests without a case of their own, such as one for locking, simply succeed.
      default:
        return ok();
    }
  }
};

}  // namespace

// init() builds a fresh controller, settings object and engine for each test and cleanup() takes
// them down. Tests act through click() and type(), let pending work finish with settle(), then
// read properties of items found by name. QTRY checks are used where a page, popup or binding may
// need more turns of the event loop.
class ScreensProgramTest : public QObject {
  Q_OBJECT

 private:
  // Null if the QML failed to load, as the list of root objects is then empty; init() checks this
  // before a test uses the window.
  QQuickWindow* window() const { return qobject_cast<QQuickWindow*>(engine->rootObjects().value(0)); }

  // Searches depth first, an item before its children, so where two items share a name the first
  // one met wins.
  static QObject* findIn(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems()) {
      if (QObject* hit = findIn(child, name)) return hit;
    }
    return nullptr;
  }

  // The visual tree (pages, list rows, open popups) first, then objects of closed popups.
  QObject* find(const QString& name) const {
    // Climbs to the topmost item so that the search isn't confined to one branch of the window.
    QQuickItem* root = window()->contentItem();
    while (root->parentItem()) root = root->parentItem();
    if (QObject* hit = findIn(root, name)) return hit;
    // The items of a closed popup are outside the visual tree but can still be reached through
    // object ownership.
    return window()->findChild<QObject*>(name);
  }

  // Returns null if the object doesn't appear before the wait runs out, so callers check the
  // result.
  QObject* waitFind(const QString& name) const {
    QObject* hit = nullptr;
    waitFor([&] { return (hit = find(name)) != nullptr; });
    return hit;
  }

  QString page() const { return f->app->page(); }

  // The texts of the labels under an item.
  static QStringList texts(QQuickItem* item) {
    QStringList out;
    if (!item) return out;
    // inherits() also accepts types derived from Text, such as Label; text input fields are left
    // out.
    if (item->inherits("QQuickText")) out << item->property("text").toString();
    for (QQuickItem* child : item->childItems()) out << texts(child);
    return out;
  }

  // The message row of an id: the nearest item around the right-click area that holds the row's fields.
  QQuickItem* rowOf(const QString& msgId) const {
    // property() gives an invalid value for a property the item doesn't have, which is how the
    // climb knows it hasn't reached the row yet. Returns null if the message isn't shown.
    auto* item = qobject_cast<QQuickItem*>(find(QStringLiteral("chat.msg.") + msgId));
    while (item && !item->property("msg_id").isValid()) item = item->parentItem();
    return item;
  }

  // Emits the button's signal instead of sending a mouse event, so the result doesn't depend on
  // positions or on an animation still running.
  void click(const QString& name) {
    QObject* item = waitFind(name);
    QVERIFY2(item, qPrintable(name));
    // Emitting the signal bypasses the button's own enabled state, so it's checked here.
    QVERIFY2(item->property("enabled").toBool(), qPrintable(name + " is disabled"));
    QVERIFY(QMetaObject::invokeMethod(item, "clicked"));
  }

  // Sends real key events, so the field's own input handling runs. Keys go to whatever has focus,
  // hence the forced focus, which stays on the field afterwards: the Return presses in the tests
  // rely on that. Existing text isn't cleared, and only Latin-1 characters can be typed.
  void type(const QString& name, const QString& text) {
    QObject* item = waitFind(name);
    QVERIFY2(item, qPrintable(name));
    auto* quickItem = qobject_cast<QQuickItem*>(item);
    quickItem->forceActiveFocus();
    for (QChar c : text) QTest::keyClick(window(), c.toLatin1());
  }

  std::unique_ptr<ControllerFixture> f;
  std::unique_ptr<QQmlApplicationEngine> engine;
  std::unique_ptr<UiSettings> ui;
  // Keeps the settings file in a temporary folder, away from the settings of the person running
  // the test.
  QTemporaryDir settingsDir;
  Script script;

 private Q_SLOTS:
  void initTestCase() {
    // The style has to be chosen before any QML that uses Qt Quick Controls is loaded.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    qInstallMessageHandler(collectWarnings);
  }

  void init() {
    screenWarnings.clear();
    f = std::make_unique<ControllerFixture>();
    script.reset();
    fc::setHandler([this](int bodyCase, const std::string& bytes) { return script.answer(bodyCase, bytes); });
    engine = std::make_unique<QQmlApplicationEngine>();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    ui = std::make_unique<UiSettings>(engine.get(), settingsDir.filePath(QStringLiteral("ui.ini")),
                                      QStringLiteral("en"));
    ui->applyLanguage();
    // Both names must exist before load(), because the screens' bindings look them up as they are
    // created and a missing one would be reported as a warning.
    engine->rootContext()->setContextProperty(QStringLiteral("ui"), ui.get());
    engine->rootContext()->setContextProperty(QStringLiteral("app"), f->app.get());
    // The engine takes ownership of its image providers, so they are never deleted here.
    engine->addImageProvider(QStringLiteral("icon"), new IconProvider);
    TextWidths::publish(engine.get());
    // The provider keeps this raw pointer. It stays valid because cleanup() destroys the engine,
    // and the provider with it, before the controller.
    AppController* controller = f->app.get();
    engine->addImageProvider(QStringLiteral("media"),
                             new MediaProvider(controller, [controller](const QString& kind, const QStringList& args,
                                                                        std::function<void(QByteArray)> done) {
                               controller->fetchMedia(kind, args, std::move(done));
                             }));
    engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Quorl/Main.qml")));
    QVERIFY(window());
    QVERIFY(QTest::qWaitForWindowExposed(window()));
    // mainRoad() checks for active focus and types into the window, so the window should be the
    // active one.
    window()->requestActivate();
    f->app->start();
    QVERIFY(f->settle());
  }

  void cleanup() {
    // The engine goes first: its bindings refer to the settings object and the controller, and
    // would be left with missing objects if those went earlier.
    engine.reset();
    ui.reset();
    f.reset();
    // Checked last, so that warnings given during teardown count too and a failure here can't skip
    // the resets.
    QVERIFY2(screenWarnings.isEmpty(), qPrintable(screenWarnings.join(QLatin1Char('\n'))));
  }

  void mainRoad() {
    QCOMPARE(page(), QStringLiteral("welcome"));
    QTRY_COMPARE(find(QStringLiteral("welcome.server"))->property("text").toString(), QStringLiteral("127.0.0.1:8443"));

    // Register: entropy, passphrase, username, saved, unlock password.
    click(QStringLiteral("welcome.register"));
    QTRY_COMPARE(page(), QStringLiteral("register"));
    auto* pad = qobject_cast<QQuickItem*>(waitFind(QStringLiteral("register.entropyPad")));
    QVERIFY(pad);
    // The pad has to take focus by itself, since the keys below are sent to the window without
    // clicking it first.
    QTRY_VERIFY(pad->hasActiveFocus());
    // Forty keys: a to z, then a to n.
    for (int i = 0; i < 40; ++i) QTest::keyClick(window(), static_cast<char>('a' + i % 26));
    QVERIFY(f->settle());
    QTRY_COMPARE(find(QStringLiteral("register.passphrase"))->property("text").toString().count(QLatin1Char(' ')), 11);
    type(QStringLiteral("register.username"), QStringLiteral("alice"));
    QTRY_COMPARE(find(QStringLiteral("register.usernameStatus"))->property("text").toString(),
                 QStringLiteral("Username available"));
    find(QStringLiteral("register.confirmSaved"))->setProperty("checked", true);
    click(QStringLiteral("register.submit"));
    QTRY_COMPARE(page(), QStringLiteral("setpw"));
    type(QStringLiteral("setpw.password"), QStringLiteral("correct horse"));
    type(QStringLiteral("setpw.confirm"), QStringLiteral("correct horse"));
    QTest::keyClick(window(), Qt::Key_Return);
    QTRY_COMPARE(page(), QStringLiteral("main"));
    QVERIFY(f->settle());
    const auto registrations = sent(kRegister);
    // Exactly one registration must go out over the whole road through both pages.
    QCOMPARE(registrations.size(), size_t{1});
    QCOMPARE(registrations[0].register_().username(), std::string("alice"));

    // Start a chat by username and send a text.
    click(QStringLiteral("main.newChat"));
    type(QStringLiteral("newchat.username"), QStringLiteral("bob"));
    QTest::keyClick(window(), Qt::Key_Return);
    QVERIFY(f->settle());
    QTRY_COMPARE(f->app->currentConvId(), QStringLiteral("bob"));
    QTRY_VERIFY(find(QStringLiteral("chat.title")));
    QCOMPARE(find(QStringLiteral("chat.title"))->property("text").toString(), QStringLiteral("bob"));
    QVERIFY(find(QStringLiteral("main.conv.bob")));
    // The surrounding spaces are deliberate: the text must reach the core library untrimmed, as
    // compared below.
    type(QStringLiteral("chat.input"), QStringLiteral(" hello "));
    QTest::keyClick(window(), Qt::Key_Return);
    QVERIFY(f->settle());
    QCOMPARE(script.lastText, std::string(" hello "));
    QCOMPARE(find(QStringLiteral("chat.input"))->property("text").toString(), QString());
    QTRY_VERIFY(find(QStringLiteral("chat.msg.m-1")));
    QCOMPARE(rowOf(QStringLiteral("m-1"))->property("status").toString(), QStringLiteral("sending"));

    // The sent state arrives as an event; the row follows.
    api::Event event;
    // Same id and conversation as the sent message, so the existing row is updated.
    api::Message sentMessage = message("m-1", "bob", QDateTime::currentMSecsSinceEpoch(), " hello ", true);
    sentMessage.set_status(api::STATUS_SENT);
    *event.mutable_message_updated()->mutable_message() = sentMessage;
    f->emitEvent(event);
    QVERIFY(f->settle());
    QTRY_COMPARE(rowOf(QStringLiteral("m-1"))->property("status").toString(), QStringLiteral("sent"));

    // Lock from the drawer, fail one unlock, unlock.
    click(QStringLiteral("main.menu"));
    // A popup's opened property turns true only once its opening has finished, so the click below
    // meets a settled drawer.
    QTRY_VERIFY(find(QStringLiteral("main.drawer"))->property("opened").toBool());
    click(QStringLiteral("main.lock"));
    QTRY_COMPARE(page(), QStringLiteral("unlock"));
    type(QStringLiteral("unlock.password"), QStringLiteral("wrong one"));
    QTest::keyClick(window(), Qt::Key_Return);
    QVERIFY(f->settle());
    // The script answers "vault: wrong password"; the page must show it without the prefix.
    QTRY_COMPARE(find(QStringLiteral("unlock.error"))->property("text").toString(), QStringLiteral("wrong password"));
    QCOMPARE(find(QStringLiteral("unlock.remaining"))->property("text").toString(), QStringLiteral("remaining: 2"));
    type(QStringLiteral("unlock.password"), QStringLiteral("correct horse"));
    click(QStringLiteral("unlock.submit"));
    QVERIFY(f->settle());
    QTRY_COMPARE(page(), QStringLiteral("main"));

    // Quit from the drawer: the page locks at once, and the program quits once the lock has answered.
    click(QStringLiteral("main.menu"));
    QTRY_VERIFY(find(QStringLiteral("main.drawer"))->property("opened").toBool());
    click(QStringLiteral("main.quit"));
    click(QStringLiteral("quit.confirm"));
    QTRY_COMPARE(page(), QStringLiteral("unlock"));
    // Lets the lock request be answered, which the quit waits for.
    QVERIFY(f->settle());
    QTRY_COMPARE(f->quits, 1);
  }

  // A log-in the server refuses for this computer's clock leaves the page offline; its error line says why, in
  // the person's language.
  void aClockTheServerRefusesIsNamedOnTheMainPage() {
    // Brings up the unlock page without registering first.
    api::Event locked;
    locked.mutable_lock_state()->set_state(api::STATE_LOCKED);
    f->emitEvent(locked);
    QVERIFY(f->settle());
    QTRY_COMPARE(page(), QStringLiteral("unlock"));
    {
      std::lock_guard<std::mutex> lock(script.mu);
      // The next call raises the count to 2, past the refused first one.
      script.unlockCalls = 1;  // the next unlock succeeds
    }
    type(QStringLiteral("unlock.password"), QStringLiteral("correct horse"));
    click(QStringLiteral("unlock.submit"));
    QVERIFY(f->settle());
    QTRY_COMPARE(page(), QStringLiteral("main"));
    const std::string refusal =
        "This computer's clock differs from the server's by more than a few minutes, so the server refuses the "
        "connection. Set the right date, time and time zone; the app then connects by itself.";
    api::Event refused;
    refused.mutable_error()->set_code(api::API_SERVER);
    refused.mutable_error()->set_message(refusal);
    // The English row expects the event's own text unchanged; the Chinese row expects its
    // translation.
    const std::pair<const char*, QString> languages[] = {
        {"en", QString::fromStdString(refusal)},
        {"zh", QString::fromUtf8("此电脑的时钟与服务器的时钟相差超过几分钟，服务器因此拒绝连接。"
                                 "请设置正确的日期、时间和时区，之后应用会自动连接。")},
    };
    for (const auto& [language, shown] : languages) {
      // The language is set before the same event is emitted again. The expected texts differ, so
      // the line left from the first round can't satisfy the second.
      ui->setLanguage(QString::fromLatin1(language));
      f->emitEvent(refused);
      QVERIFY(f->settle());
      QTRY_COMPARE(find(QStringLiteral("main.error"))->property("text").toString(), shown);
      QVERIFY(find(QStringLiteral("main.error"))->property("visible").toBool());
    }
  }

  // The names a peer chose are shown without the characters that steer the direction of text: a file's name in
  // its bubble and in the conversation list's preview, and a group's title in the list and over the chat.
  void peersNamesShowWithoutDirectionControls() {
    const std::pair<const char*, const char*> names[] = {
        {"invoice\u202Egpj.exe", "invoicegpj.exe"},
        {"\u202Dreport\u202C.pdf", "report.pdf"},
        {"\u2066x\u2067y\u2068z\u2069.zip", "xyz.zip"},
        {"\u200Enotes\u200F.txt", "notes.txt"},
        {"\u061Cplan.odt", "plan.odt"},
    };
    {
      std::lock_guard<std::mutex> lock(script.mu);
      // Makes the next status answer unlocked, so the second start() leads to the main page
      // without onboarding.
      script.registered = true;
      int n = 0;
      for (const auto& [sent, shown] : names) {
        // Names are numbered from 1: message f1 and conversation bob1 carry the first name, f5 and
        // bob5 the last. The loops below count the same way.
        const std::string id = "f" + std::to_string(++n);
        api::Message m = message(id, "g-1", 1000 + n, "");
        m.set_kind(api::MSG_FILE);
        m.mutable_attachment()->set_file_name(sent);
        m.mutable_attachment()->set_size(100);
        script.messages.push_back(m);
        api::Conversation c = conversation("bob" + std::to_string(n), 1000 + n);
        c.set_last_kind(api::MSG_FILE);
        c.set_last_text(sent);
        script.conversations.push_back(c);
      }
      script.conversations.push_back(conversation("g-1", 1, names[0].first, api::CONV_GROUP));
    }
    // init() already started the controller on an empty account; starting again makes it read the
    // filled one.
    f->app->start();
    QVERIFY(f->settle());
    QTRY_COMPARE(page(), QStringLiteral("main"));
    int n = 0;
    for (const auto& [sent, shown] : names) {
      const QString preview = QStringLiteral("main.convPreview.bob%1").arg(++n);
      QTRY_VERIFY(find(preview));
      QCOMPARE(find(preview)->property("plain").toString(),
               QString::fromUtf8("\U0001F4CE ") + QString::fromUtf8(shown));
    }
    QTRY_VERIFY(find(QStringLiteral("main.conv.g-1")));
    QVERIFY(texts(qobject_cast<QQuickItem*>(find(QStringLiteral("main.conv.g-1"))))
                .contains(QStringLiteral("invoicegpj.exe")));

    f->app->openConversation(QStringLiteral("g-1"));
    QVERIFY(f->settle());
    QTRY_VERIFY(find(QStringLiteral("chat.title")));
    QCOMPARE(find(QStringLiteral("chat.title"))->property("text").toString(), QStringLiteral("invoicegpj.exe"));
    n = 0;
    for (const auto& [sent, shown] : names) {
      const QString id = QStringLiteral("f%1").arg(++n);
      QTRY_VERIFY(rowOf(id));
      const QStringList shownTexts = texts(rowOf(id));
      QVERIFY2(shownTexts.contains(QString::fromUtf8(shown)), qPrintable(shownTexts.join(QLatin1Char('|'))));
      // Also rules out a second label in the row that still shows the raw name.
      QVERIFY2(!shownTexts.contains(QString::fromUtf8(sent)), qPrintable(id));
    }
  }

  void languageAndPalettesFollowTheSettings() {
    QCOMPARE(find(QStringLiteral("welcome.register"))->property("text").toString(), QStringLiteral("Create account"));
    ui->setLanguage(QStringLiteral("zh"));
    // Compared without waiting: the texts must already have changed when setLanguage() returns.
    QCOMPARE(find(QStringLiteral("welcome.register"))->property("text").toString(), QString::fromUtf8("创建账号"));
    for (const char* palette : {"purple", "gray", "dark", "blue"}) {
      ui->setTheme(QString::fromLatin1(palette));
      // Only the dark palette has a window colour of its own here; the other three share white.
      // Comparing with a std::string compares the characters, not the pointers.
      QCOMPARE(window()->color(), QColor(palette == std::string("dark") ? "#17212b" : "#ffffff"));
    }
  }
};

QTEST_MAIN(ScreensProgramTest)

#include "screens_program_test.moc"
