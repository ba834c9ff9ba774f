// The program in a real X11 window: a virtual X server (Xvfb) without a window manager, the stand-in server
// and one instance of the real program on the real core library. Every key and click comes from the X server
// (xdotool's fake input), as a person's would, never from inside the program; the test driver (driver.cpp)
// only says where an element is and reads states. Covers the entropy pad (a held key counts once), the
// registration through to the main page, the drawer closing on Escape and on a press outside it, the unlock
// field taking the typing after a lock, and a clean quit.
//
// Runs inside a private session bus with an unlocked keyring (scripts/keyring-session).

#include <QStandardPaths>

#include "harness.h"

using namespace e2e;

namespace {

constexpr char kPassword[] = "correct horse battery";

}  // namespace

class X11Test : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  QProcess xvfb_;
  QProcess server_;
  QString serverLog_;
  QString display_;
  QString address_;
  std::unique_ptr<Instance> alice;
  QString answer;

  // Runs xdotool against the virtual display; false (with its output in `why`) when it fails.
  bool xdo(const QStringList& args, QString* why = nullptr) {
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    xdotool.setProcessEnvironment(env);
    xdotool.setProcessChannelMode(QProcess::MergedChannels);
    xdotool.start(QStringLiteral("xdotool"), args);
    const bool ok =
        xdotool.waitForFinished(kExitMs) && xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
    if (!ok && why)
      *why = QStringLiteral("xdotool %1: %2").arg(args.join(QLatin1Char(' ')), QString::fromUtf8(xdotool.readAll()));
    return ok;
  }

  // A left click with the X pointer in the middle of the named element, once it stands still.
  bool clickAt(const QString& name, QString& why) {
    const QString at = alice->run(QStringLiteral("where ") + name);
    if (!at.startsWith(QLatin1String("ok "))) {
      why = failure(*alice, at);
      return false;
    }
    const QStringList xy = at.mid(3).split(QLatin1Char(' '));
    return xdo({QStringLiteral("mousemove"), xy.value(0), xy.value(1), QStringLiteral("click"), QStringLiteral("1")},
               &why);
  }

  // Keys as typed on the keyboard, into whatever has the X input focus.
  bool typeKeys(const QString& text, QString& why) {
    return xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text}, &why);
  }

  bool pressKey(const QString& key, QString& why) { return xdo({QStringLiteral("key"), key}, &why); }

  double padValue() {
    answer = alice->run(QStringLiteral("get register.entropyProgress value"));
    return answer.startsWith(QLatin1String("ok ")) ? answer.mid(3).toDouble() : -1;
  }

  // Opens the drawer from the main page's menu button, unless it is open already. A person clicks the button
  // once a closing drawer has slid away: while it slides, its scrim still takes the press.
  bool openDrawer(QString& why) {
    if (alice->run(QStringLiteral("get main.drawer opened")) == QLatin1String("ok true")) return true;
    const QString closed = alice->run(QStringLiteral("wait main.drawer visible = false"));
    if (!closed.startsWith(QLatin1String("ok"))) {
      why = failure(*alice, closed);
      return false;
    }
    if (!clickAt(QStringLiteral("main.menu"), why)) return false;
    const QString opened = alice->run(QStringLiteral("wait main.drawer opened = true"));
    if (!opened.startsWith(QLatin1String("ok"))) why = failure(*alice, opened);
    return opened.startsWith(QLatin1String("ok"));
  }

 private Q_SLOTS:
  void initTestCase() {
    for (const char* tool : {"Xvfb", "xdotool"}) {
      if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
        QSKIP(qPrintable(QStringLiteral("%1 is not installed (packages xvfb, xdotool)").arg(QLatin1String(tool))));
      }
    }
    QVERIFY(dir_.isValid());
    if (qEnvironmentVariableIsSet("QUORL_E2E_KEEP")) {
      dir_.setAutoRemove(false);
      std::fprintf(stderr, "keeping %s\n", qPrintable(dir_.path()));
    }
    QVERIFY(QFile::exists(qEnvironmentVariable("QUORL_E2E_DRIVER")));
    QVERIFY(QFile::exists(qEnvironmentVariable("QUORL_E2E_SERVER")));

    // Xvfb picks a free display number and writes it on the descriptor given.
    xvfb_.setStandardErrorFile(dir_.filePath(QStringLiteral("xvfb.log")));
    xvfb_.start(QStringLiteral("Xvfb"),
                {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                 QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QDeadlineTimer deadline(20000);
    while (!xvfb_.canReadLine()) {
      QVERIFY2(!deadline.hasExpired() && xvfb_.state() != QProcess::NotRunning,
               qPrintable(lastLines(dir_.filePath(QStringLiteral("xvfb.log")), 20)));
      xvfb_.waitForReadyRead(100);
    }
    display_ = QLatin1Char(':') + QString::fromLatin1(xvfb_.readLine()).trimmed();

    QJsonObject info;
    serverLog_ = dir_.filePath(QStringLiteral("server.log"));
    QVERIFY2(startServer(server_, dir_.path(), serverLog_, info), qPrintable(lastLines(serverLog_, 30)));
    address_ = info.value(QStringLiteral("address")).toString();

    QProcessEnvironment env;
    env.insert(QStringLiteral("DISPLAY"), display_);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The X keyboard library copies bounded, unterminated strings out of the server's replies with strndup,
    // which AddressSanitizer's strict string checks take for an overflow.
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("strict_string_checks=0"));
    alice = std::make_unique<Instance>(QStringLiteral("alice"), dir_.filePath(QStringLiteral("alice")), env);
    QCOMPARE(alice->reply(), QStringLiteral("ok ready"));
    // The pointer rests on the window, as a person's would before typing.
    RUN(*alice, QStringLiteral("wait welcome.register enabled = true"));
    QString why;
    QVERIFY2(clickAt(QStringLiteral("welcome.server"), why), qPrintable(why));
  }

  void cleanup() {
    if (QTest::currentTestFailed() && alice) {
      std::fprintf(stderr, "--- alice (last lines)\n%s\n", qPrintable(lastLines(alice->log, 60)));
      std::fprintf(stderr, "--- server (last lines)\n%s\n", qPrintable(lastLines(serverLog_, 30)));
    }
  }

  void cleanupTestCase() {
    alice.reset();
    stopServer(server_);
    if (xvfb_.state() != QProcess::NotRunning) {
      xvfb_.terminate();
      if (!xvfb_.waitForFinished(kExitMs)) xvfb_.kill();
    }
  }

  // Welcome, the server page with its trust dialog, then the entropy pad, which has the keyboard at once.
  void serverAndPad() {
    QString why;
    QVERIFY2(clickAt(QStringLiteral("welcome.register"), why), qPrintable(why));
    QVERIFY2(clickAt(QStringLiteral("server.address"), why), qPrintable(why));
    // The field holds the suggested address: the person selects it and types over it.
    QVERIFY2(pressKey(QStringLiteral("ctrl+a"), why), qPrintable(why));
    QVERIFY2(typeKeys(address_, why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait server.address text = ") + address_);
    QVERIFY2(pressKey(QStringLiteral("Return"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait servertrust.fingerprint text ~ ^([0-9A-F]{4} )+[0-9A-F]{4}$"));
    QVERIFY2(clickAt(QStringLiteral("servertrust.confirm"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait register.entropyPad visible = true"));
    RUN(*alice, QStringLiteral("focused"));
    QCOMPARE(answer, QStringLiteral("register.entropyPad"));
  }

  // A key held down long past the X server's autorepeat delay sends press and release pairs; it counts once,
  // as much as one short tap of another key.
  void heldKeyCountsOnce() {
    QString why;
    QCOMPARE(padValue(), 0.0);
    QVERIFY2(pressKey(QStringLiteral("b"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("sync"));
    const double tap = padValue();
    QVERIFY2(tap > 0, qPrintable(answer));
    QVERIFY2(xdo({QStringLiteral("keydown"), QStringLiteral("a"), QStringLiteral("sleep"), QStringLiteral("1.5"),
                  QStringLiteral("keyup"), QStringLiteral("a")},
                 &why),
             qPrintable(why));
    RUN(*alice, QStringLiteral("sync"));
    QCOMPARE(padValue(), 2 * tap);
  }

  // The rest of the pad, the passphrase, a username and the unlock password, all typed and clicked; the main
  // page comes up online.
  void registersToMainPage() {
    QString why;
    // Exactly the keys still missing (the held-key case counted two): once the passphrase shows, the typing
    // goes to the username, and a further key would land there.
    QVERIFY2(typeKeys(QStringLiteral("qwertyuiopsdfghjklzxcvnm1234567890,.;-"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait register.passphrase text ~ ^[a-z]+( [a-z]+){11}$"));
    // Once the passphrase shows, the typing goes to the username without a click on it.
    RUN(*alice, QStringLiteral("focused"));
    QCOMPARE(answer, QStringLiteral("register.username"));
    QVERIFY2(typeKeys(QStringLiteral("alice"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait register.usernameStatus available = true"));
    QVERIFY2(clickAt(QStringLiteral("register.confirmSaved"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait register.submit enabled = true"));
    QVERIFY2(clickAt(QStringLiteral("register.submit"), why), qPrintable(why));
    // And on the set-password page to the password.
    RUN(*alice, QStringLiteral("wait setpw.password visible = true"));
    RUN(*alice, QStringLiteral("focused"));
    QCOMPARE(answer, QStringLiteral("setpw.password"));
    QVERIFY2(typeKeys(QString::fromLatin1(kPassword), why), qPrintable(why));
    QVERIFY2(clickAt(QStringLiteral("setpw.confirm"), why), qPrintable(why));
    QVERIFY2(typeKeys(QString::fromLatin1(kPassword), why), qPrintable(why));
    QVERIFY2(clickAt(QStringLiteral("setpw.submit"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait main.connection text = online"));
  }

  // Escape closes the drawer, and so does a press on the page beside it.
  void drawerCloses() {
    QString why;
    QVERIFY2(openDrawer(why), qPrintable(why));
    QVERIFY2(pressKey(QStringLiteral("Escape"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait main.drawer opened = false"));

    QVERIFY2(openDrawer(why), qPrintable(why));
    RUN(*alice, QStringLiteral("where main.drawer"));
    const QStringList centre = answer.split(QLatin1Char(' '));
    const int besideX = 2 * centre.value(0).toInt() + 100;  // right of the drawer's right edge, on the page
    QVERIFY2(xdo({QStringLiteral("mousemove"), QString::number(besideX), centre.value(1), QStringLiteral("click"),
                  QStringLiteral("1")},
                 &why),
             qPrintable(why));
    RUN(*alice, QStringLiteral("wait main.drawer opened = false"));
  }

  // After a lock from the drawer the typing goes into the unlock field without a click on it.
  void unlockFieldTakesTyping() {
    QString why;
    QVERIFY2(openDrawer(why), qPrintable(why));
    QVERIFY2(clickAt(QStringLiteral("main.lock"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait unlock.submit enabled = true"));
    QVERIFY2(typeKeys(QString::fromLatin1(kPassword), why), qPrintable(why));
    QVERIFY2(pressKey(QStringLiteral("Return"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait main.connection text = online"));
  }

  // Quit from the drawer: the program ends with status 0.
  void quits() {
    QString why;
    if (alice->run(QStringLiteral("get unlock.submit visible")) == QLatin1String("ok true")) {
      QVERIFY2(clickAt(QStringLiteral("unlock.password"), why), qPrintable(why));
      QVERIFY2(typeKeys(QString::fromLatin1(kPassword), why), qPrintable(why));
      QVERIFY2(clickAt(QStringLiteral("unlock.submit"), why), qPrintable(why));
      RUN(*alice, QStringLiteral("wait main.connection text = online"));
    }
    QVERIFY2(openDrawer(why), qPrintable(why));
    QVERIFY2(clickAt(QStringLiteral("main.quit"), why), qPrintable(why));
    QVERIFY2(clickAt(QStringLiteral("quit.confirm"), why), qPrintable(why));
    QVERIFY2(alice->process.waitForFinished(kExitMs), "the program did not quit");
    QCOMPARE(alice->process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(alice->process.exitCode(), 0);
  }
};

QTEST_GUILESS_MAIN(X11Test)

#include "x11_test.moc"
