// The program in a real X11 window: a virtual X server (Xvfb) without a window manager, the stand-in server
// and one instance of the real program on the real core library. Every key and click comes from the X server
// (xdotool's fake input), as a person's would, never from inside the program; the test driver (driver.cpp)
// only says where an element is and reads states. Covers the entropy pad (a held key counts once, keys past
// the full bar go nowhere), the registration through to the main page, hover tints and tooltips, saving a
// received file under a typed name (and replacing one only after asking), message text re-flowing as the
// window shrinks and grows, the info panel at the window's smallest size leaving the composer usable and
// scrolling with the wheel to what lies below, the drawer closing on Escape and on a press outside it, the
// unlock field taking the typing after a lock, a clean quit, and a clean end when the display goes away.
//
// Runs inside a private session bus with an unlocked keyring (scripts/keyring-session).

#include <QStandardPaths>
#include <utility>

#include "harness.h"

using namespace e2e;

namespace {

constexpr char kPassword[] = "correct horse battery";
// One line in a bubble at the window's first size, two or more at its smallest.
constexpr char kLongLine[] = "Did you get the voice note I sent this morning?";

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
  std::unique_ptr<Instance> bob;  // a peer without a window (offscreen), driven by the driver alone
  QString answer;

  // The file's bytes, empty when it cannot be read.
  static QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  // A program instance in a window on the virtual display.
  QProcessEnvironment windowEnv() const {
    QProcessEnvironment env;
    env.insert(QStringLiteral("DISPLAY"), display_);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The X keyboard library copies bounded, unterminated strings out of the server's replies with strndup,
    // which AddressSanitizer's strict string checks take for an overflow.
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("strict_string_checks=0"));
    return env;
  }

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

  // The X pointer moved to the middle of the named element, once it stands still; `then` adds further xdotool
  // commands (a click).
  bool pointAt(const QString& name, QString& why, const QStringList& then = {}) {
    const QString at = alice->run(QStringLiteral("where ") + name);
    if (!at.startsWith(QLatin1String("ok "))) {
      why = failure(*alice, at);
      return false;
    }
    const QStringList xy = at.mid(3).split(QLatin1Char(' '));
    return xdo(QStringList{QStringLiteral("mousemove"), xy.value(0), xy.value(1)} + then, &why);
  }

  // A left click with the X pointer in the middle of the named element.
  bool clickAt(const QString& name, QString& why) {
    return pointAt(name, why, {QStringLiteral("click"), QStringLiteral("1")});
  }

  // Keys as typed on the keyboard, into whatever has the X input focus.
  bool typeKeys(const QString& text, QString& why) {
    return xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text}, &why);
  }

  bool pressKey(const QString& key, QString& why) { return xdo({QStringLiteral("key"), key}, &why); }

  // The window's size as the X server sets it (there is no window manager to ask).
  bool resizeWindow(int width, int height, QString& why) {
    if (!xdo({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^tessik$"),
              QStringLiteral("windowsize"), QStringLiteral("%@"), QString::number(width), QString::number(height)},
             &why))
      return false;
    if (alice && alice->process.state() == QProcess::Running) answer = alice->run(QStringLiteral("sync"));
    return true;
  }

  // The window at its smallest size with the open conversation's info panel shown, opened from the header
  // unless it is open already.
  bool smallestWithInfoPanel(QString& why) {
    if (!resizeWindow(720, 480, why)) return false;
    if (alice->run(QStringLiteral("get chat.delete visible")) != QLatin1String("ok true") &&
        !clickAt(QStringLiteral("chat.infoToggle"), why))
      return false;
    const QString shown = alice->run(QStringLiteral("wait chat.delete visible = true"));
    if (!shown.startsWith(QLatin1String("ok"))) why = failure(*alice, shown);
    return shown.startsWith(QLatin1String("ok"));
  }

  // The message rows of the open conversation.
  QStringList rows() {
    answer = alice->run(QStringLiteral("get chat.msgList count"));
    const int count = answer.startsWith(QLatin1String("ok ")) ? answer.mid(3).toInt() : 0;
    if (count == 0) return {};
    answer = alice->run(QStringLiteral("names chat.msg. %1").arg(count));
    return answer.startsWith(QLatin1String("ok ")) ? answer.mid(3).split(QLatin1Char(' ')) : QStringList();
  }

  // The text label of the one row that came after `before` (empty when none did, or more than one).
  QString newRowText(const QStringList& before) {
    answer = alice->run(QStringLiteral("names chat.msg. %1").arg(before.size() + 1));
    if (!answer.startsWith(QLatin1String("ok "))) return QString();
    QStringList added = answer.mid(3).split(QLatin1Char(' '));
    for (const QString& row : before) added.removeAll(row);
    if (added.size() != 1) return QString();
    return QStringLiteral("chat.msgText.") + added.first().mid(QStringLiteral("chat.msg.").size());
  }

  // Bob, a peer without a window (offscreen), registered through the driver alone.
  void registerBob() {
    QProcessEnvironment offscreen;
    offscreen.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    bob = std::make_unique<Instance>(QStringLiteral("bob"), dir_.filePath(QStringLiteral("bob")), offscreen);
    QCOMPARE(bob->reply(), QStringLiteral("ok ready"));
    for (const QString& line : registration(address_, QStringLiteral("bob"))) RUN(*bob, line);
  }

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

    alice = std::make_unique<Instance>(QStringLiteral("alice"), dir_.filePath(QStringLiteral("alice")), windowEnv());
    QCOMPARE(alice->reply(), QStringLiteral("ok ready"));
    // The pointer rests on the window, as a person's would before typing.
    RUN(*alice, QStringLiteral("wait welcome.register enabled = true"));
    QString why;
    QVERIFY2(clickAt(QStringLiteral("welcome.server"), why), qPrintable(why));
  }

  void cleanup() {
    // The next test starts at the window's first size, whatever this one left.
    if (xvfb_.state() == QProcess::Running) {
      QString why;
      resizeWindow(1040, 680, why);
    }
    if (QTest::currentTestFailed() && alice) {
      std::fprintf(stderr, "--- alice (last lines)\n%s\n", qPrintable(lastLines(alice->log, 60)));
      if (bob) std::fprintf(stderr, "--- bob (last lines)\n%s\n", qPrintable(lastLines(bob->log, 30)));
      std::fprintf(stderr, "--- server (last lines)\n%s\n", qPrintable(lastLines(serverLog_, 30)));
    }
  }

  void cleanupTestCase() {
    alice.reset();
    bob.reset();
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
    // 48 keys in all (the held-key case counted two), as a person hammers on past the full bar: the eight
    // after the 40th go nowhere, neither into the count nor into the username field that appears.
    QVERIFY2(typeKeys(QStringLiteral("qwertyuiopsdfghjklzxcvnm1234567890,.;-sxedcrfv"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait register.passphrase text ~ ^[a-z]+( [a-z]+){11}$"));
    RUN(*alice, QStringLiteral("sync"));
    QCOMPARE(padValue(), 1.0);
    RUN(*alice, QStringLiteral("get register.username text"));
    QCOMPARE(answer, QString());
    RUN(*alice, QStringLiteral("get register.usernameStatus available"));
    QCOMPARE(answer, QStringLiteral("false"));
    // She moves on to the username with a click.
    QVERIFY2(clickAt(QStringLiteral("register.username"), why), qPrintable(why));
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

  // The pointer over a toolbar button tints it and, after a moment, shows what the icon stands for; it leaves
  // both behind when it moves on to the New chat button, which does the same.
  void hoverTintsAndShowsTooltips() {
    QString why;
    QVERIFY2(pointAt(QStringLiteral("main.menu"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait main.menu hovered = true"));
    RUN(*alice, QStringLiteral("get main.menu palette.light"));  // the window's hover colour
    const QString tint = answer;
    RUN(*alice, QStringLiteral("get main.menu background.color"));
    QCOMPARE(answer, tint);
    RUN(*alice, QStringLiteral("get main.menu tip"));
    const QString tip = answer;
    QVERIFY(!tip.isEmpty());
    RUN(*alice, QStringLiteral("wait main.menu ToolTip.toolTip.opened = true"));
    RUN(*alice, QStringLiteral("get main.menu ToolTip.toolTip.text"));
    QCOMPARE(answer, tip);

    QVERIFY2(pointAt(QStringLiteral("main.newChat"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait main.menu hovered = false"));
    RUN(*alice, QStringLiteral("get main.menu background.color"));
    QVERIFY2(answer != tint, qPrintable(answer));
    RUN(*alice, QStringLiteral("wait main.newChat hovered = true"));
    RUN(*alice, QStringLiteral("wait main.newChat ToolTip.toolTip.opened = true"));
    RUN(*alice, QStringLiteral("get main.newChat ToolTip.toolTip.text"));
    QVERIFY(!answer.isEmpty() && answer != tip);
  }

  // Bob sends alice a file. She downloads it and saves it under a name she types into the save dialog,
  // confirmed with Enter; saving it again under that name asks before the file is replaced. Each save says
  // where the file went.
  void savesReceivedFileUnderTypedName() {
    registerBob();
    if (QTest::currentTestFailed()) return;
    const QByteArray bytes = QByteArrayLiteral("quarterly figures\n").repeated(1000);
    const QString sent = dir_.filePath(QStringLiteral("bob/notes.txt"));
    {
      QFile file(sent);
      QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    }
    RUN(*bob, QStringLiteral("click main.newChat"));
    RUN(*bob, QStringLiteral("type newchat.username alice"));
    RUN(*bob, QStringLiteral("click newchat.suggestion.alice"));
    RUN(*bob, QStringLiteral("wait chat.title text = alice"));
    RUN(*bob, QStringLiteral("fill chat.testFilePath ") + sent);
    RUN(*bob, QStringLiteral("key chat.testFilePath Return"));

    QString why;
    RUN(*alice, QStringLiteral("names main.conv."));
    QVERIFY2(clickAt(answer, why), qPrintable(why));
    RUN(*alice, QStringLiteral("names chat.msg."));
    const QString row = answer;
    const QString id = row.mid(QStringLiteral("chat.msg.").size());
    RUN(*alice, QStringLiteral("wait %1 file_name = notes.txt").arg(row));
    QVERIFY2(clickAt(QStringLiteral("chat.download.") + id, why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait %1 downloaded = true").arg(row));

    // The dialog proposes the file's own name in the home folder; she types another over it.
    const QString target = dir_.filePath(QStringLiteral("alice/home/report.txt"));
    QVERIFY2(clickAt(QStringLiteral("chat.open.") + id, why), qPrintable(why));
    RUN(*alice, QStringLiteral("dialog"));
    QVERIFY2(pressKey(QStringLiteral("ctrl+a"), why), qPrintable(why));
    QVERIFY2(typeKeys(QStringLiteral("report.txt"), why), qPrintable(why));
    QVERIFY2(pressKey(QStringLiteral("Return"), why), qPrintable(why));
    QTRY_COMPARE_WITH_TIMEOUT(contents(target), bytes, 20000);
    RUN(*alice, QStringLiteral("wait main.toast text ~ report\\.txt"));

    // Saved again under the same name: nothing is replaced until she answers the question with Yes.
    {
      QFile file(target);
      QVERIFY(file.open(QIODevice::WriteOnly) && file.write("older") == 5);
    }
    RUN(*alice, QStringLiteral("wait main.toast visible = false"));
    QVERIFY2(clickAt(QStringLiteral("chat.open.") + id, why), qPrintable(why));
    RUN(*alice, QStringLiteral("dialog"));
    QVERIFY2(pressKey(QStringLiteral("ctrl+a"), why), qPrintable(why));
    QVERIFY2(typeKeys(QStringLiteral("report.txt"), why), qPrintable(why));
    QVERIFY2(pressKey(QStringLiteral("Return"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("question"));
    QVERIFY2(answer.contains(QLatin1String("report.txt")), qPrintable(answer));
    QCOMPARE(contents(target), QByteArray("older"));
    QVERIFY2(pressKey(QStringLiteral("alt+y"), why), qPrintable(why));
    QTRY_COMPARE_WITH_TIMEOUT(contents(target), bytes, 20000);
    RUN(*alice, QStringLiteral("wait main.toast text ~ report\\.txt"));
    RUN(*alice, QStringLiteral("get chat.error text"));
    QCOMPARE(answer, QString());
  }

  // Alice writes to bob (whose chat the file test opened, or one she starts now); at the window's smallest
  // size, with the info panel open, she writes a line and bob answers. Their bubbles' texts wrap there; once
  // the window has its first size again and the panel is closed, each stands on one line.
  void textReflowsAfterResize() {
    QString why;
    if (!bob) registerBob();
    if (QTest::currentTestFailed()) return;
    if (alice->run(QStringLiteral("get chat.title text")) != QLatin1String("ok bob")) {
      QVERIFY2(clickAt(QStringLiteral("main.newChat"), why), qPrintable(why));
      RUN(*alice, QStringLiteral("wait newchat.username visible = true"));
      QVERIFY2(clickAt(QStringLiteral("newchat.username"), why), qPrintable(why));
      QVERIFY2(typeKeys(QStringLiteral("bob"), why), qPrintable(why));
      QVERIFY2(pressKey(QStringLiteral("Return"), why), qPrintable(why));
      RUN(*alice, QStringLiteral("wait chat.title text = bob"));
    }

    QVERIFY2(resizeWindow(720, 480, why), qPrintable(why));
    QVERIFY2(clickAt(QStringLiteral("chat.infoToggle"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait chat.delete visible = true"));
    QStringList before = rows();
    QVERIFY2(clickAt(QStringLiteral("chat.input"), why), qPrintable(why));
    QVERIFY2(typeKeys(QString::fromLatin1(kLongLine), why), qPrintable(why));
    QVERIFY2(pressKey(QStringLiteral("Return"), why), qPrintable(why));
    const QString mine = newRowText(before);
    QVERIFY2(!mine.isEmpty(), qPrintable(answer));
    RUN(*alice, QStringLiteral("wait %1 text = %2").arg(mine, QString::fromLatin1(kLongLine)));

    before = rows();
    RUN(*bob, QStringLiteral("names main.conv."));
    RUN(*bob, QStringLiteral("click ") + answer);
    RUN(*bob, QStringLiteral("fill chat.input ") + QString::fromLatin1(kLongLine));
    RUN(*bob, QStringLiteral("key chat.input Return"));
    const QString theirs = newRowText(before);
    QVERIFY2(!theirs.isEmpty(), qPrintable(answer));
    RUN(*alice, QStringLiteral("wait %1 text = %2").arg(theirs, QString::fromLatin1(kLongLine)));
    for (const QString& text : {mine, theirs})
      RUN(*alice, QStringLiteral("wait %1 lineCount ~ ^([2-9]|[1-9][0-9]+)$").arg(text));

    QVERIFY2(resizeWindow(1040, 680, why), qPrintable(why));
    QVERIFY2(clickAt(QStringLiteral("chat.infoToggle"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("gone chat.delete"));
    for (const QString& text : {mine, theirs}) RUN(*alice, QStringLiteral("wait %1 lineCount = 1").arg(text));
    QVERIFY2(!lastLines(alice->log, 400).contains(QLatin1String("Polish loop")), qPrintable(lastLines(alice->log, 20)));
  }

  // At the window's smallest size the info panel leaves the composer room: a click into it and the keys
  // typed there land in it.
  void infoPanelAtSmallestSizeKeepsComposer() {
    QString why;
    QVERIFY2(smallestWithInfoPanel(why), qPrintable(why));
    QVERIFY2(clickAt(QStringLiteral("chat.input"), why), qPrintable(why));
    QVERIFY2(typeKeys(QStringLiteral("still typing"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait chat.input text = still typing"));
    RUN(*alice, QStringLiteral("get chat.input width"));
    QVERIFY2(answer.toDouble() >= 200, qPrintable(answer));

    // Back at the first size the panel stands beside the conversation; it closes from the header.
    QVERIFY2(resizeWindow(1040, 680, why), qPrintable(why));
    QVERIFY2(clickAt(QStringLiteral("chat.infoToggle"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("gone chat.delete"));
  }

  // Alice makes a group with bob. At the window's smallest size, with the group's info panel open and the
  // add-members suggestions showing, the panel is taller than the window: she scrolls it with the wheel until
  // "Leave group" and "Delete chat" are in view, and a click on either asks for its confirmation.
  void infoPanelScrollsWithTheWheel() {
    QString why;
    if (!bob) registerBob();
    if (QTest::currentTestFailed()) return;
    QVERIFY2(openDrawer(why), qPrintable(why));
    QVERIFY2(clickAt(QStringLiteral("main.newGroup"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait newgroup.name visible = true"));
    QVERIFY2(clickAt(QStringLiteral("newgroup.name"), why), qPrintable(why));
    QVERIFY2(typeKeys(QStringLiteral("Team"), why), qPrintable(why));
    QVERIFY2(clickAt(QStringLiteral("newgroup.members"), why), qPrintable(why));
    QVERIFY2(typeKeys(QStringLiteral("bob"), why), qPrintable(why));
    QVERIFY2(clickAt(QStringLiteral("newgroup.suggestion.bob"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait newgroup.chip.bob visible = true"));
    QVERIFY2(clickAt(QStringLiteral("newgroup.submit"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait chat.title text = Team"));

    QVERIFY2(smallestWithInfoPanel(why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait chat.addMemberName visible = true"));
    QVERIFY2(clickAt(QStringLiteral("chat.addMemberName"), why), qPrintable(why));
    QVERIFY2(typeKeys(QStringLiteral("bob"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait chat.addMemberSuggestion.bob visible = true"));

    // The wheel over the panel's profile, notch by notch.
    QVERIFY2(pointAt(QStringLiteral("chat.infoSubtitle"), why,
                     {QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("10"), QStringLiteral("--delay"),
                      QStringLiteral("40"), QStringLiteral("5")}),
             qPrintable(why));
    RUN(*alice, QStringLiteral("where chat.infoDivider"));
    const QStringList line = answer.split(QLatin1Char(' '));
    RUN(*alice, QStringLiteral("get chat.infoDivider height"));
    const double panelBottom = line.value(1).toDouble() + answer.toDouble() / 2;
    // Both entries at the bottom are in the panel now, and each asks for its confirmation, which she cancels.
    const std::pair<const char*, const char*> entries[] = {{"chat.leave", "leave"}, {"chat.delete", "deleteconv"}};
    for (const auto& [name, dialog] : entries) {
      const QString entry = QString::fromLatin1(name);
      RUN(*alice, QStringLiteral("where ") + entry);
      QVERIFY2(answer.split(QLatin1Char(' ')).value(1).toDouble() < panelBottom - 10,
               qPrintable(QStringLiteral("%1 at %2; the panel ends at %3").arg(entry, answer).arg(panelBottom)));
      QVERIFY2(clickAt(entry, why), qPrintable(why));
      RUN(*alice, QStringLiteral("wait %1.dialog visible = true").arg(QLatin1String(dialog)));
      QVERIFY2(clickAt(QStringLiteral("%1.cancel").arg(QLatin1String(dialog)), why), qPrintable(why));
      RUN(*alice, QStringLiteral("gone %1.dialog").arg(QLatin1String(dialog)));
    }
    RUN(*alice, QStringLiteral("get chat.title text"));
    QCOMPARE(answer, QStringLiteral("Team"));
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

  // The display goes away under a running program: it closes its data and ends with its message and status
  // 1, not by a signal.
  void endsCleanlyWhenTheDisplayGoes() {
    alice = std::make_unique<Instance>(QStringLiteral("alice"), dir_.filePath(QStringLiteral("alice")), windowEnv());
    QCOMPARE(alice->reply(), QStringLiteral("ok ready"));
    RUN(*alice, QStringLiteral("wait unlock.submit visible = true"));
    xvfb_.terminate();
    QVERIFY(xvfb_.waitForFinished(kExitMs));
    QVERIFY2(alice->process.waitForFinished(kExitMs), "the program did not end");
    QCOMPARE(alice->process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(alice->process.exitCode(), 1);
    QVERIFY2(lastLines(alice->log, 20).contains(QLatin1String("the connection to the display was lost")),
             qPrintable(lastLines(alice->log, 20)));
  }
};

QTEST_GUILESS_MAIN(X11Test)

#include "x11_test.moc"
