// The program in a real X11 window: a virtual X server (Xvfb) without a window manager, the stand-in server
// and one instance of the real program on the real core library. Every key and click comes from the X server
// (xdotool's fake input), as a person's would, never from inside the program; the test driver (driver.cpp)
// only says where an element is and reads states. Covers the entropy pad (a held key counts once, keys past
// the full bar go nowhere), the registration through to the main page, hover tints and tooltips, saving a
// received file under a typed name (and replacing one only after asking), message text re-flowing as the
// window shrinks and grows, the info panel at the window's smallest size leaving the composer usable and
// scrolling with the wheel to what lies below, a long chat opening at its end with the program slowed down as
// under heavy load, a chat opening at its end after the wheel scrolled up in another, the drawer closing on
// Escape and on a press outside it, the lock arriving over each level of dialog with an unlock after it, the
// unlock field taking the typing after a lock, a clean quit, and a clean end when the display goes away.
//
// Runs inside a private session bus with an unlocked keyring (scripts/keyring-session).

#include <QColor>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QStandardPaths>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "../slowdown.h"
#include "harness.h"

using namespace e2e;

namespace {

constexpr char kPassword[] = "correct horse battery";
// One line in a bubble at the window's first size, two or more at its smallest.
constexpr char kLongLine[] = "Did you get the voice note I sent this morning?";
// Bob's one-line texts that make his group with alice longer than its view.
constexpr int kGroupLines = 40;

// A program slowed down as on a machine under heavy load while the guard lives: stopped for 8 ms of every 10.
class Slowdown {
 public:
  explicit Slowdown(qint64 pid)
      : pid_(static_cast<pid_t>(pid)),
        thread_([this] { stopAndGo(pid_, 8000, 2000, [this] { return done_.load(); }); }) {}
  ~Slowdown() {
    done_ = true;
    thread_.join();
    ::kill(pid_, SIGCONT);
  }
  Slowdown(const Slowdown&) = delete;
  Slowdown& operator=(const Slowdown&) = delete;

 private:
  const pid_t pid_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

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
  QString photo_;                 // the id of the picture bob sent alice, once he has
  bool groupFilled_ = false;      // bob has written kGroupLines texts into their group
  QString file_;                  // the id of the file bob sent alice, once she has downloaded it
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
    const bool ok = xdotool.waitForFinished(patientMs(kExitMs)) && xdotool.exitStatus() == QProcess::NormalExit &&
                    xdotool.exitCode() == 0;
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

  // Alice's chat with bob, opened from the list, or started from "New chat" when she has none; false (with
  // `why`) when it does not open.
  bool openChatWithBob(QString& why) {
    // Asked first whether a chat is shown, which answers at once, where reading its title would wait for one.
    if (alice->run(QStringLiteral("shown chat.title")) == QLatin1String("ok true") &&
        alice->run(QStringLiteral("get chat.title text")) == QLatin1String("ok bob"))
      return true;
    if (alice->run(QStringLiteral("shown main.conv.bob")) == QLatin1String("ok true")) {
      if (!clickAt(QStringLiteral("main.conv.bob"), why)) return false;
    } else if (!clickAt(QStringLiteral("main.newChat"), why) || !clickAt(QStringLiteral("newchat.username"), why) ||
               !typeKeys(QStringLiteral("bob"), why) || !pressKey(QStringLiteral("Return"), why)) {
      return false;
    }
    return aliceWaits(QStringLiteral("chat.title text = bob"), why);
  }

  // Waits until alice's element meets the condition ("NAME PROP OP VALUE"); false (with `why`) when it does not.
  bool aliceWaits(const QString& condition, QString& why) {
    answer = alice->run(QStringLiteral("wait ") + condition);
    if (!answer.startsWith(QLatin1String("ok"))) why = failure(*alice, answer);
    return answer.startsWith(QLatin1String("ok"));
  }

  // Alice makes the group `name` with bob from the new-group page; it opens.
  bool makeGroupWithBob(const QString& name, QString& why) {
    return openDrawer(why) && clickAt(QStringLiteral("main.newGroup"), why) &&
           aliceWaits(QStringLiteral("newgroup.name visible = true"), why) &&
           clickAt(QStringLiteral("newgroup.name"), why) && typeKeys(name, why) &&
           clickAt(QStringLiteral("newgroup.members"), why) && typeKeys(QStringLiteral("bob"), why) &&
           clickAt(QStringLiteral("newgroup.suggestion.bob"), why) &&
           aliceWaits(QStringLiteral("newgroup.chip.bob visible = true"), why) &&
           clickAt(QStringLiteral("newgroup.submit"), why) &&
           aliceWaits(QStringLiteral("chat.title text = ") + name, why);
  }

  // The row of alice's first group in her conversation list ("main.conv.g-…"), made with bob unless she has
  // one; empty (with `why`) when there is none.
  QString groupRow(QString& why) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      answer = alice->run(QStringLiteral("names main.conv."));
      for (const QString& row : answer.mid(3).split(QLatin1Char(' '))) {
        if (answer.startsWith(QLatin1String("ok ")) && row.startsWith(QLatin1String("main.conv.g-"))) return row;
      }
      if (attempt == 0 && !makeGroupWithBob(QStringLiteral("Team"), why)) return QString();
    }
    why = QStringLiteral("no group in the list: ") + answer;
    return QString();
  }

  // Bob writes `count` one-line texts of about 45 characters into his conversation of that row (his chat with
  // alice, started from "New chat" unless he has it); false (with the driver's answer in `answer`) when one of
  // them could not be sent.
  bool bobWrites(const QString& row, int count) {
    QStringList open{QStringLiteral("click ") + row};
    if (row == QLatin1String("main.conv.alice") && bob->run(QStringLiteral("shown ") + row) != QLatin1String("ok true"))
      open = {QStringLiteral("click main.newChat"), QStringLiteral("type newchat.username alice"),
              QStringLiteral("click newchat.suggestion.alice"), QStringLiteral("wait chat.title text = alice")};
    open << QStringLiteral("wait chat.input enabled = true");
    for (int i = 1; i <= count; ++i) {
      open << QStringLiteral("fill chat.input bob's line %1: a message to fill the chat").arg(i)
           << QStringLiteral("key chat.input Return");
    }
    for (const QString& line : open) {
      answer = bob->run(line);
      if (!answer.startsWith(QLatin1String("ok"))) return false;
    }
    return true;
  }

  // Alice's group with bob ("main.conv.g-…"), into which bob has written kGroupLines one-line texts while she
  // read her chat with him: now when `again`, else unless he has in this run. Empty (with `why`) when it fails.
  QString filledGroup(bool again, QString& why) {
    if (!bob) registerBob();
    if (QTest::currentTestFailed()) {
      why = QStringLiteral("bob did not register");
      return QString();
    }
    const QString group = groupRow(why);
    if (group.isEmpty() || (groupFilled_ && !again)) return group;
    if (!openChatWithBob(why)) return QString();
    if (!bobWrites(group, kGroupLines)) {
      why = failure(*bob, answer);
      return QString();
    }
    groupFilled_ = true;
    const QString last = QStringLiteral("bob's line %1: a message to fill the chat").arg(kGroupLines);
    return aliceWaits(QStringLiteral("%1 last_text = %2").arg(group, last), why) ? group : QString();
  }

  // Alice opens the conversation of that row, titled `title`, with a click; true once at least `rows` of its
  // messages are loaded and its list shows its end.
  bool openLongChat(const QString& row, const QString& title, int rows, QString& why) {
    const QString atLeast = QStringLiteral("^([%1-9][0-9]|[1-9][0-9]{2,})$").arg(rows / 10);
    return clickAt(row, why) && aliceWaits(QStringLiteral("chat.title text = ") + title, why) &&
           aliceWaits(QStringLiteral("chat.msgList count ~ ") + atLeast, why) &&
           aliceWaits(QStringLiteral("chat.msgList atYEnd = true"), why);
  }

  // Bob sends alice a picture in their chat (his open one), unless he has; its message id once it has come down
  // to her (empty when it did not). Sent while the chat is short, so that all its rows are made.
  QString receivePhoto() {
    if (!photo_.isEmpty()) return photo_;
    if (bob->run(QStringLiteral("get chat.title text")) != QLatin1String("ok alice")) {
      for (const QString& line :
           {QStringLiteral("click main.newChat"), QStringLiteral("type newchat.username alice"),
            QStringLiteral("click newchat.suggestion.alice"), QStringLiteral("wait chat.title text = alice")}) {
        if (!bob->run(line).startsWith(QLatin1String("ok"))) return QString();
      }
    }
    const QString path = dir_.filePath(QStringLiteral("bob/holiday.png"));
    QImage holiday(600, 400, QImage::Format_RGB32);
    for (int y = 0; y < holiday.height(); ++y)
      for (int x = 0; x < holiday.width(); ++x) holiday.setPixel(x, y, qRgb(x * 255 / 600, 120, y * 255 / 400));
    if (!holiday.save(path)) return QString();
    const QStringList before = rows();
    for (const QString& line :
         {QStringLiteral("fill chat.testPhotoPath ") + path, QStringLiteral("key chat.testPhotoPath Return")}) {
      if (!bob->run(line).startsWith(QLatin1String("ok"))) return QString();
    }
    answer = alice->run(QStringLiteral("names chat.msg. %1").arg(before.size() + 1));
    if (!answer.startsWith(QLatin1String("ok "))) return QString();
    QStringList added = answer.mid(3).split(QLatin1Char(' '));
    for (const QString& row : before) added.removeAll(row);
    if (added.size() != 1) return QString();
    if (!alice->run(QStringLiteral("wait %1 downloaded = true").arg(added.first())).startsWith(QLatin1String("ok")))
      return QString();
    photo_ = added.first().mid(QStringLiteral("chat.msg.").size());
    return photo_;
  }

  // The middle of the image viewer's "Save as" button (the first of the two in its top-right corner, which carry
  // no names), on the screen and in the window, from where the viewer's image area lies: the viewer covers the
  // window, the area 48 px inside it on every side.
  bool viewerSaveButton(QPoint& onScreen, QPoint& inWindow, QString& why) {
    const QString at = alice->run(QStringLiteral("where viewer.image"));
    const QString width = alice->run(QStringLiteral("get viewer.image width"));
    if (!at.startsWith(QLatin1String("ok ")) || !width.startsWith(QLatin1String("ok "))) {
      why = QStringLiteral("%1 / %2").arg(at, width);
      return false;
    }
    const QStringList xy = at.mid(3).split(QLatin1Char(' '));
    const QPoint origin(xy.value(0).toInt() - xy.value(2).toInt(), xy.value(1).toInt() - xy.value(3).toInt());
    const int windowWidth = qRound(width.mid(3).toDouble()) + 2 * 48;
    inWindow = QPoint(windowWidth - 10 - 38 - 6 - 19, 10 + 19);  // margin, close button, spacing, half a button
    onScreen = origin + inWindow;
    return true;
  }

  // The picture bob sent (sent now unless he has) open in alice's image viewer; where its "Save as" button is.
  bool openViewer(QPoint& onScreen, QPoint& inWindow, QString& why) {
    if (!bob) registerBob();
    if (QTest::currentTestFailed() || !openChatWithBob(why)) return false;
    const QString photo = receivePhoto();
    if (photo.isEmpty()) {
      why = QStringLiteral("no picture came: ") + answer;
      return false;
    }
    if (!clickAt(QStringLiteral("chat.open.") + photo, why)) return false;
    const QString ready = alice->run(QStringLiteral("wait viewer.image status = Ready"));
    if (!ready.startsWith(QLatin1String("ok"))) {
      why = failure(*alice, ready);
      return false;
    }
    return viewerSaveButton(onScreen, inWindow, why);
  }

  // Lightness (0 to 255) of what the window shows at a point of it, or -1.
  int lightnessAt(QPoint inWindow) {
    answer = alice->run(QStringLiteral("pixel %1 %2").arg(inWindow.x()).arg(inWindow.y()));
    return answer.startsWith(QLatin1String("ok ")) ? QColor(answer.mid(3)).lightness() : -1;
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
    QDeadlineTimer deadline(patientMs(20000));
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
    // The next test starts at the window's first size, whatever this one left, without a sheet that a failed
    // one left open.
    if (xvfb_.state() == QProcess::Running) {
      QString why;
      resizeWindow(1040, 680, why);
    }
    if (alice && alice->run(QStringLiteral("shown newchat.cancel")) == QLatin1String("ok true"))
      alice->run(QStringLiteral("click newchat.cancel"));
    if (alice && alice->run(QStringLiteral("shown viewer.image")) == QLatin1String("ok true"))
      alice->run(QStringLiteral("click viewer.image"));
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
      if (!xvfb_.waitForFinished(patientMs(kExitMs))) xvfb_.kill();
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
    file_ = id;

    // The dialog proposes the file's own name in the home folder; she types another over it.
    const QString target = dir_.filePath(QStringLiteral("alice/home/report.txt"));
    QVERIFY2(clickAt(QStringLiteral("chat.open.") + id, why), qPrintable(why));
    RUN(*alice, QStringLiteral("dialog"));
    QVERIFY2(pressKey(QStringLiteral("ctrl+a"), why), qPrintable(why));
    QVERIFY2(typeKeys(QStringLiteral("report.txt"), why), qPrintable(why));
    QVERIFY2(pressKey(QStringLiteral("Return"), why), qPrintable(why));
    QTRY_COMPARE_WITH_TIMEOUT(contents(target), bytes, patientMs(20000));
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
    QTRY_COMPARE_WITH_TIMEOUT(contents(target), bytes, patientMs(20000));
    RUN(*alice, QStringLiteral("wait main.toast text ~ report\\.txt"));
    RUN(*alice, QStringLiteral("get chat.error text"));
    QCOMPARE(answer, QString());
  }

  // A sheet over the main page takes the pointer's hover as it takes its clicks. Once a click on "New chat" has
  // opened its sheet, the button lets its tooltip go; the chat header's search button beneath the sheet neither
  // tints nor shows its tooltip while the pointer rests on it.
  void sheetTakesTheHover() {
    QString why;
    if (!bob) registerBob();
    if (QTest::currentTestFailed()) return;
    QVERIFY2(openChatWithBob(why), qPrintable(why));
    QVERIFY2(pointAt(QStringLiteral("main.newChat"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait main.newChat ToolTip.toolTip.opened = true"));
    QVERIFY2(xdo({QStringLiteral("click"), QStringLiteral("1")}, &why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait newchat.username visible = true"));
    RUN(*alice, QStringLiteral("wait main.newChat ToolTip.toolTip.opened = false"));

    QVERIFY2(pointAt(QStringLiteral("chat.search"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("sync"));
    QTest::qWait(1200);  // twice the tooltip's delay
    RUN(*alice, QStringLiteral("get chat.search hovered"));
    QCOMPARE(answer, QStringLiteral("false"));
    RUN(*alice, QStringLiteral("get chat.search ToolTip.toolTip.opened"));
    QCOMPARE(answer, QStringLiteral("false"));
    QVERIFY2(clickAt(QStringLiteral("newchat.cancel"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("gone newchat.username"));
  }

  // Alice writes to bob (whose chat the file test opened, or one she starts now); at the window's smallest
  // size, with the info panel open, she writes a line and bob answers. Their bubbles' texts wrap there; once
  // the window has its first size again and the panel is closed, each stands on one line.
  void textReflowsAfterResize() {
    QString why;
    if (!bob) registerBob();
    if (QTest::currentTestFailed()) return;
    QVERIFY2(openChatWithBob(why), qPrintable(why));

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

  // The image viewer's buttons keep their white icons in sight under the pointer: the hover disc behind them
  // stays dark.
  void viewerButtonsKeepTheirIconsInSight() {
    QString why;
    QPoint onScreen, inWindow;
    QVERIFY2(openViewer(onScreen, inWindow, why), qPrintable(why));
    const QPoint inDisc = inWindow + QPoint(0, 15);  // inside the 38 px disc, below the 22 px icon
    const int bare = lightnessAt(inDisc);
    QVERIFY2(bare >= 0 && bare < 80, qPrintable(answer));
    QVERIFY2(xdo({QStringLiteral("mousemove"), QString::number(onScreen.x()), QString::number(onScreen.y())}, &why),
             qPrintable(why));
    RUN(*alice, QStringLiteral("sync"));
    QTRY_VERIFY_WITH_TIMEOUT(lightnessAt(inDisc) > bare + 8, patientMs(5000));  // the disc shows the hover
    QVERIFY2(lightnessAt(inDisc) < 110, qPrintable(answer));
    QVERIFY2(clickAt(QStringLiteral("viewer.image"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("gone viewer.image"));
  }

  // After the save dialog, opened from the image viewer, has come and gone, Escape still closes the viewer.
  void viewerClosesOnEscapeAfterSaveDialog() {
    QString why;
    QPoint onScreen, inWindow;
    QVERIFY2(openViewer(onScreen, inWindow, why), qPrintable(why));
    QVERIFY2(xdo({QStringLiteral("mousemove"), QString::number(onScreen.x()), QString::number(onScreen.y()),
                  QStringLiteral("click"), QStringLiteral("1")},
                 &why),
             qPrintable(why));
    RUN(*alice, QStringLiteral("dialog"));
    QVERIFY2(pressKey(QStringLiteral("Escape"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("sync"));
    QTest::qWait(500);
    RUN(*alice, QStringLiteral("get viewer.image visible"));
    QCOMPARE(answer, QStringLiteral("true"));
    QVERIFY2(pressKey(QStringLiteral("Escape"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("gone viewer.image"));
  }

  // The lock comes (the idle lock, its time made short) while one level of dialog after another is open over the
  // chat with bob: the save dialog, its question whether to replace a file, the send-file dialog, the avatar's
  // photo dialog and crop, the image viewer, a message's menu and a sheet. Each goes with the main page, nothing is
  // saved, and the password typed right after unlocks.
  void lockOverEveryDialogLevel() {
    QString why;
    if (!bob) registerBob();
    if (QTest::currentTestFailed()) return;
    QVERIFY2(!file_.isEmpty(), "bob's file comes with savesReceivedFileUnderTypedName");
    QVERIFY2(openChatWithBob(why), qPrintable(why));
    const QString photo = receivePhoto();
    QVERIFY2(!photo.isEmpty(), qPrintable(answer));
    const QString replaced = dir_.filePath(QStringLiteral("alice/home/report.txt"));
    const QByteArray before = contents(replaced);
    QVERIFY(!before.isEmpty());

    auto ok = [&](const QString& line) {
      const QString reply = alice->run(line);
      if (!reply.startsWith(QLatin1String("ok"))) why = failure(*alice, reply);
      return reply.startsWith(QLatin1String("ok"));
    };
    auto saveDialog = [&] {
      return clickAt(QStringLiteral("chat.open.") + file_, why) && ok(QStringLiteral("dialog"));
    };
    auto settings = [&] { return openDrawer(why) && clickAt(QStringLiteral("main.settings"), why); };
    auto fileDialogShown = [&] { return ok(QStringLiteral("wait dialogTitleBarLabel visible = true")); };
    struct Level {
      const char* name;
      std::function<bool()> open;
      const char* gone;  // an element of the level that must not be shown over the unlock page
    };
    const Level levels[] = {
        {"save dialog", saveDialog, nullptr},
        {"replace question",
         [&] {
           return saveDialog() && pressKey(QStringLiteral("ctrl+a"), why) &&
                  typeKeys(QStringLiteral("report.txt"), why) && pressKey(QStringLiteral("Return"), why) &&
                  ok(QStringLiteral("question"));
         },
         nullptr},
        {"send-file dialog",
         [&] {
           // The attach menu's second entry, chosen with the keyboard.
           return clickAt(QStringLiteral("chat.attach"), why) && ok(QStringLiteral("sync")) &&
                  pressKey(QStringLiteral("Down"), why) && pressKey(QStringLiteral("Down"), why) &&
                  pressKey(QStringLiteral("space"), why) && fileDialogShown();
         },
         "dialogTitleBarLabel"},
        {"avatar photo dialog",
         [&] { return settings() && clickAt(QStringLiteral("settings.avatar"), why) && fileDialogShown(); },
         "dialogTitleBarLabel"},
        {"avatar crop",
         [&] {
           return settings() &&
                  ok(QStringLiteral("fill settings.testAvatarPath ") +
                     dir_.filePath(QStringLiteral("bob/holiday.png"))) &&
                  ok(QStringLiteral("key settings.testAvatarPath Return")) &&
                  ok(QStringLiteral("wait avatarCrop.dialog visible = true"));
         },
         "avatarCrop.dialog"},
        {"image viewer",
         [&] {
           return clickAt(QStringLiteral("chat.open.") + photo, why) &&
                  ok(QStringLiteral("wait viewer.image status = Ready"));
         },
         "viewer.image"},
        {"message menu",
         [&] {
           return pointAt(QStringLiteral("chat.msg.") + file_, why, {QStringLiteral("click"), QStringLiteral("3")}) &&
                  ok(QStringLiteral("wait chat.copy visible = true"));
         },
         "chat.copy"},
        {"sheet",
         [&] {
           return clickAt(QStringLiteral("main.newChat"), why) &&
                  ok(QStringLiteral("wait newchat.username visible = true"));
         },
         "newchat.username"},
    };
    for (const Level& level : levels) {
      const QString name = QString::fromLatin1(level.name);
      QVERIFY2(openChatWithBob(why), qPrintable(name + QStringLiteral(": ") + why));
      QVERIFY2(level.open(), qPrintable(name + QStringLiteral(": ") + why));
      RUN(*alice, QStringLiteral("idlelock 500"));
      RUN(*alice, QStringLiteral("wait unlock.submit visible = true"));
      RUN(*alice, QStringLiteral("nodialog"));
      if (level.gone) RUN(*alice, QStringLiteral("gone ") + QString::fromLatin1(level.gone));
      RUN(*alice, QStringLiteral("idlelock 300000"));
      QVERIFY2(typeKeys(QString::fromLatin1(kPassword), why), qPrintable(name + QStringLiteral(": ") + why));
      QVERIFY2(pressKey(QStringLiteral("Return"), why), qPrintable(name + QStringLiteral(": ") + why));
      RUN(*alice, QStringLiteral("wait main.connection text = online"));
    }
    QVERIFY2(openChatWithBob(why), qPrintable(why));
    QCOMPARE(contents(replaced), before);
  }

  // The idle lock comes while the save dialog is in the middle of its own work on the folder it shows, reached
  // with the pointer and the keyboard: its question whether to delete a file, or a folder and what is in it (a
  // right click on the row, "Delete"), a new name half typed over a file's ("Rename"), and the name of a new
  // folder half typed ("New Folder"). Nothing the person did not agree to happens: every file and folder of the
  // home folder is as before, but for a new folder the person kept with Escape before starting to rename it,
  // which stays; the password typed right after unlocks.
  void lockOverTheSaveDialogsOwnWork() {
    QString why;
    if (!bob) registerBob();
    if (QTest::currentTestFailed()) return;
    QVERIFY2(!file_.isEmpty(), "bob's file comes with savesReceivedFileUnderTypedName");
    const QString home = dir_.filePath(QStringLiteral("alice/home"));
    QVERIFY(QDir().mkpath(home + QStringLiteral("/taxes")));
    for (const auto& [name, bytes] :
         {std::pair{"keep.txt", "kept"}, std::pair{"taxes/2025.pdf", "return"}, std::pair{"draft.txt", "draft"}}) {
      QFile file(home + QLatin1Char('/') + QLatin1String(name));
      QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) > 0);
    }
    // Every file and folder under home, with its bytes.
    auto listing = [&] {
      QStringList out;
      QDirIterator it(home, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
      while (it.hasNext()) {
        const QString path = it.next();
        out << QDir(home).relativeFilePath(path) + QLatin1Char('=') + QString::fromUtf8(contents(path));
      }
      out.sort();
      return out;
    };
    const QStringList before = listing();

    auto ok = [&](const QString& line) {
      const QString reply = alice->run(line);
      if (!reply.startsWith(QLatin1String("ok"))) why = failure(*alice, reply);
      return reply.startsWith(QLatin1String("ok"));
    };
    // The X pointer moved to where the driver says (`row keep.txt`, `entry Delete`), then `then`.
    auto at = [&](const QString& where, const QStringList& then) {
      const QString reply = alice->run(where);
      if (!reply.startsWith(QLatin1String("ok "))) {
        why = failure(*alice, reply);
        return false;
      }
      const QStringList xy = reply.mid(3).split(QLatin1Char(' '));
      return xdo(QStringList{QStringLiteral("mousemove"), xy.value(0), xy.value(1)} + then, &why);
    };
    // The question asked names the row's file.
    auto asks = [&](const QString& row) {
      const QString reply = alice->run(QStringLiteral("question"));
      if (!reply.startsWith(QLatin1String("ok")) || !reply.contains(row)) why = failure(*alice, reply);
      return reply.startsWith(QLatin1String("ok")) && reply.contains(row);
    };
    const QStringList leftClick{QStringLiteral("click"), QStringLiteral("1")};
    const QStringList rightClick{QStringLiteral("click"), QStringLiteral("3")};
    // A right click on the row, and the entry of its menu (named by its action: the dialog speaks the program's
    // language).
    auto fromMenu = [&](const QString& row, const QString& entry) {
      return at(QStringLiteral("row ") + row, leftClick) && at(QStringLiteral("row ") + row, rightClick) &&
             at(QStringLiteral("entry ") + entry, leftClick);
    };
    struct Work {
      const char* name;
      std::function<bool()> start;  // leaves the dialog at work, the save dialog open over the chat
    };
    QString kept;  // the folder the person made and kept, in the dialog's language, which the lock leaves
    const Work works[] = {
        {"delete question, file",
         [&] {
           return fromMenu(QStringLiteral("keep.txt"), QStringLiteral("qt_delete_action")) &&
                  asks(QStringLiteral("keep.txt"));
         }},
        {"delete question, folder",
         [&] {
           return fromMenu(QStringLiteral("taxes"), QStringLiteral("qt_delete_action")) &&
                  asks(QStringLiteral("taxes"));
         }},
        {"rename, half typed",
         [&] {
           return fromMenu(QStringLiteral("draft.txt"), QStringLiteral("qt_rename_action")) &&
                  typeKeys(QStringLiteral("final"), why) && ok(QStringLiteral("editing"));
         }},
        {"new folder, half typed",
         [&] {
           // Qt refreshes the new folder's row a moment after making it, which takes a name typed before then as
           // it stands: she starts typing a little later.
           return at(QStringLiteral("widget newFolderButton"), leftClick) && ok(QStringLiteral("editing")) &&
                  (QTest::qWait(300), ok(QStringLiteral("editing"))) && typeKeys(QStringLiteral("Invoi"), why) &&
                  ok(QStringLiteral("editing"));
         }},
        {"new folder from the menu",
         [&] {
           return fromMenu(QStringLiteral("keep.txt"), QStringLiteral("qt_new_folder_action")) &&
                  ok(QStringLiteral("editing"));
         }},
        // Escape keeps the new folder under Qt's name; a rename of it begun later is given up, the folder stays.
        {"new folder kept, rename half typed",
         [&] {
           if (!at(QStringLiteral("widget newFolderButton"), leftClick)) return false;
           const QString named = alice->run(QStringLiteral("editing"));  // "ok " and the name Qt gave it
           if (!named.startsWith(QLatin1String("ok "))) {
             why = failure(*alice, named);
             return false;
           }
           kept = named.mid(3);
           QTest::qWait(300);
           // On a loaded machine Qt's refresh of the new row may have ended the typing already: she opens the
           // name again, to leave it with Escape.
           if (alice->run(QStringLiteral("typing")) == QLatin1String("ok") &&
               !(fromMenu(kept, QStringLiteral("qt_rename_action")) && ok(QStringLiteral("editing"))))
             return false;
           if (!pressKey(QStringLiteral("Escape"), why) || !ok(QStringLiteral("sync"))) return false;
           return ok(QStringLiteral("noediting")) && QFileInfo(home + QLatin1Char('/') + kept).isDir() &&
                  fromMenu(kept, QStringLiteral("qt_rename_action")) && typeKeys(QStringLiteral("Invoi"), why) &&
                  ok(QStringLiteral("editing"));
         }},
    };
    for (const Work& work : works) {
      const QString name = QString::fromLatin1(work.name);
      QVERIFY2(openChatWithBob(why), qPrintable(name + QStringLiteral(": ") + why));
      QVERIFY2(clickAt(QStringLiteral("chat.open.") + file_, why) && ok(QStringLiteral("dialog")),
               qPrintable(name + QStringLiteral(": ") + why));
      QVERIFY2(work.start(), qPrintable(name + QStringLiteral(": ") + why));
      RUN(*alice, QStringLiteral("idlelock 500"));
      RUN(*alice, QStringLiteral("wait unlock.submit visible = true"));
      RUN(*alice, QStringLiteral("nodialog"));
      RUN(*alice, QStringLiteral("idlelock 300000"));
      QStringList expected = before;
      if (!kept.isEmpty()) {
        expected << kept + QLatin1Char('=');
        expected.sort();
      }
      QCOMPARE(listing(), expected);
      if (!kept.isEmpty()) QVERIFY(QDir(home).rmdir(std::exchange(kept, QString())));
      QVERIFY2(typeKeys(QString::fromLatin1(kPassword), why), qPrintable(name + QStringLiteral(": ") + why));
      QVERIFY2(pressKey(QStringLiteral("Return"), why), qPrintable(name + QStringLiteral(": ") + why));
      RUN(*alice, QStringLiteral("wait main.connection text = online"));
    }
  }

  // Two wrong current passwords in Settings leave one unlock attempt on the real core. The idle lock that comes
  // afterwards shows the unlock page with its warning that the next wrong password erases the device; the right
  // password unlocks, and the count starts over.
  void lockAfterWrongPasswordsInSettingsWarns() {
    QString why;
    QVERIFY2(openDrawer(why), qPrintable(why));
    QVERIFY2(clickAt(QStringLiteral("main.settings"), why), qPrintable(why));
    QString said;  // the settings' answer to the wrong password before
    for (int attempt = 1; attempt <= 2; ++attempt) {
      RUN(*alice, QStringLiteral("fill settings.oldPassword correct horse battery staple"));
      RUN(*alice, QStringLiteral("fill settings.newPassword another long password"));
      RUN(*alice, QStringLiteral("fill settings.confirmPassword another long password"));
      QVERIFY2(pressKey(QStringLiteral("Return"), why), qPrintable(why));
      RUN(*alice, attempt == 1 ? QStringLiteral("wait settings.error text ~ .+")
                               : QStringLiteral("wait settings.error text != ") + said);
      said = answer;
    }
    RUN(*alice, QStringLiteral("idlelock 500"));
    RUN(*alice, QStringLiteral("wait unlock.submit visible = true"));
    RUN(*alice, QStringLiteral("idlelock 300000"));
    RUN(*alice, QStringLiteral("wait unlock.remaining last = true"));
    RUN(*alice, QStringLiteral("get unlock.remaining text"));
    QVERIFY(!answer.isEmpty());
    QVERIFY2(typeKeys(QString::fromLatin1(kPassword), why), qPrintable(why));
    QVERIFY2(pressKey(QStringLiteral("Return"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait main.connection text = online"));
  }

  // Every page and dialog that draws icons, opened and closed with X11 clicks round after round, the palette
  // switched each round so that every icon is drawn anew, and a long chat opened each round once there is one:
  // the window keeps going without a fault. The rounds are
  // QUORL_E2E_STRESS_ROUNDS (2 unless set), within QUORL_E2E_STRESS_SECONDS when that is set; scripts/stress-screens
  // runs it for minutes in the sanitizer build.
  void screensUnderStress() {
    QString why;
    if (!bob) registerBob();
    if (QTest::currentTestFailed()) return;
    QVERIFY2(openChatWithBob(why), qPrintable(why));
    const QString photo = receivePhoto();
    QVERIFY2(!photo.isEmpty(), qPrintable(answer));
    const int rounds = qEnvironmentVariableIsSet("QUORL_E2E_STRESS_ROUNDS")
                           ? qEnvironmentVariableIntValue("QUORL_E2E_STRESS_ROUNDS")
                           : 2;
    const int seconds = qEnvironmentVariableIntValue("QUORL_E2E_STRESS_SECONDS");
    QDeadlineTimer deadline = seconds > 0 ? QDeadlineTimer(seconds * 1000LL) : QDeadlineTimer(QDeadlineTimer::Forever);
    const QStringList palettes = {QStringLiteral("dark"), QStringLiteral("purple"), QStringLiteral("gray"),
                                  QStringLiteral("blue")};
    int round = 0;
    auto click = [&](const QString& name) { return clickAt(name, why); };
    for (; round < rounds && !deadline.hasExpired(); ++round) {
      QVERIFY2(openDrawer(why), qPrintable(why));
      QVERIFY2(click(QStringLiteral("drawer.theme.") + palettes[round % palettes.size()]), qPrintable(why));

      // Settings, the security dialog with a contact's codes, a wrong code twice and a refused transfer.
      QVERIFY2(openDrawer(why), qPrintable(why));
      QVERIFY2(click(QStringLiteral("main.settings")), qPrintable(why));
      QVERIFY2(click(QStringLiteral("security.open")), qPrintable(why));
      RUN(*alice, QStringLiteral("wait security.dialog visible = true"));
      RUN(*alice, QStringLiteral("fill security.username bob"));
      QVERIFY2(click(QStringLiteral("security.lookup")), qPrintable(why));
      RUN(*alice, QStringLiteral("wait security.info loaded = true"));
      RUN(*alice, QStringLiteral("fill security.fingerprint 12345"));
      QVERIFY2(click(QStringLiteral("security.verify")), qPrintable(why));
      QVERIFY2(click(QStringLiteral("security.verify")), qPrintable(why));
      RUN(*alice, QStringLiteral("fill security.device 00112233445566778899aabbccddeeff"));
      RUN(*alice, QStringLiteral("fill security.deviceFingerprint 1234"));
      QVERIFY2(click(QStringLiteral("security.approveHistory")), qPrintable(why));
      QVERIFY2(click(QStringLiteral("security.close")), qPrintable(why));
      RUN(*alice, QStringLiteral("gone security.dialog"));
      QVERIFY2(click(QStringLiteral("settings.back")), qPrintable(why));
      RUN(*alice, QStringLiteral("gone settings.back"));

      // The devices, new group and new chat sheets.
      const std::pair<const char*, const char*> sheets[] = {{"main.devices", "devices.back"},
                                                            {"main.newGroup", "newgroup.cancel"}};
      for (const auto& [entry, back] : sheets) {
        QVERIFY2(openDrawer(why), qPrintable(why));
        QVERIFY2(click(QString::fromLatin1(entry)), qPrintable(why));
        QVERIFY2(click(QString::fromLatin1(back)), qPrintable(why));
        RUN(*alice, QStringLiteral("gone ") + QString::fromLatin1(back));
      }
      QVERIFY2(click(QStringLiteral("main.newChat")), qPrintable(why));
      QVERIFY2(click(QStringLiteral("newchat.cancel")), qPrintable(why));
      RUN(*alice, QStringLiteral("gone newchat.cancel"));

      // The chat's info panel, emoji panel and image viewer.
      QVERIFY2(click(QStringLiteral("chat.infoToggle")), qPrintable(why));
      RUN(*alice, QStringLiteral("wait chat.delete visible = true"));
      QVERIFY2(click(QStringLiteral("chat.infoToggle")), qPrintable(why));
      RUN(*alice, QStringLiteral("gone chat.delete"));
      QVERIFY2(click(QStringLiteral("chat.emoji")), qPrintable(why));
      RUN(*alice, QStringLiteral("wait chat.emojiPanel visible = true"));
      QVERIFY2(click(QStringLiteral("chat.emoji")), qPrintable(why));
      RUN(*alice, QStringLiteral("gone chat.emojiPanel"));
      QVERIFY2(click(QStringLiteral("chat.open.") + photo), qPrintable(why));
      RUN(*alice, QStringLiteral("wait viewer.image status = Ready"));
      QVERIFY2(click(QStringLiteral("viewer.image")), qPrintable(why));
      RUN(*alice, QStringLiteral("gone viewer.image"));

      // Once bob has filled their group (longChatOpensAtItsEndUnderLoad before), the group opens at its end and
      // so does bob's chat after it.
      if (groupFilled_) {
        const QString group = groupRow(why);
        QVERIFY2(!group.isEmpty(), qPrintable(why));
        QVERIFY2(openLongChat(group, QStringLiteral("Team"), kGroupLines, why), qPrintable(why));
        QVERIFY2(openChatWithBob(why), qPrintable(why));
        RUN(*alice, QStringLiteral("wait chat.msgList atYEnd = true"));
      }
    }
    std::fprintf(stderr, "screens under stress: %d rounds\n", round);
    QVERIFY(round > 0);
  }

  // A chat at its end stays at its end when its view gets shorter: with more of bob's lines than the view holds,
  // the newest is still in view after the window shrinks to its smallest size, and after it grows again.
  void chatAtItsEndStaysThere() {
    QString why;
    if (!bob) registerBob();
    if (QTest::currentTestFailed()) return;
    QVERIFY2(openChatWithBob(why), qPrintable(why));
    RUN(*alice, QStringLiteral("get chat.msgList count"));
    const int before = answer.toInt();
    constexpr int kLines = 30;
    for (int i = 1; i <= kLines; ++i) {
      RUN(*bob, QStringLiteral("fill chat.input line %1 of %2").arg(i).arg(kLines));
      RUN(*bob, QStringLiteral("key chat.input Return"));
    }
    RUN(*alice, QStringLiteral("wait chat.msgList count = %1").arg(before + kLines));
    RUN(*alice, QStringLiteral("wait chat.msgList atYEnd = true"));
    // The list holds more than the view at the window's first size, and the smallest one takes 200 px off it.
    RUN(*alice, QStringLiteral("get chat.msgList contentHeight"));
    const double content = answer.toDouble();
    RUN(*alice, QStringLiteral("get chat.msgList height"));
    QVERIFY2(content > answer.toDouble() + 300, qPrintable(QStringLiteral("%1 in %2").arg(content).arg(answer)));

    for (const QSize size : {QSize(720, 480), QSize(1040, 680)}) {
      QVERIFY2(resizeWindow(size.width(), size.height(), why), qPrintable(why));
      QTRY_COMPARE_WITH_TIMEOUT(alice->run(QStringLiteral("get chat.msgList atYEnd")), QStringLiteral("ok true"),
                                patientMs(5000));
    }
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
    QVERIFY2(makeGroupWithBob(QStringLiteral("Team"), why), qPrintable(why));

    QVERIFY2(smallestWithInfoPanel(why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait chat.addMemberName visible = true"));
    QVERIFY2(clickAt(QStringLiteral("chat.addMemberName"), why), qPrintable(why));
    QVERIFY2(typeKeys(QStringLiteral("bob"), why), qPrintable(why));
    RUN(*alice, QStringLiteral("wait chat.addMemberSuggestion.bob visible = true"));

    // The wheel over the panel's profile, notch by notch.
    QVERIFY2(pointAt(QStringLiteral("chat.infoSubtitle"), why,
                     {QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("10"),
                      QStringLiteral("--delay"), QStringLiteral("40"), QStringLiteral("5")}),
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

  // Bob writes forty one-line texts into their group while alice reads her chat with him. She opens the group
  // with a click while her program is slowed down as on a machine under heavy load: it opens at its newest text
  // after a bounded number of layouts and rows made, and stays there.
  void longChatOpensAtItsEndUnderLoad() {
    QString why;
    const QString group = filledGroup(true, why);
    QVERIFY2(!group.isEmpty(), qPrintable(why));
    {
      Slowdown slow(alice->process.processId());
      RUN(*alice, QStringLiteral("count chat.msgList contentHeight"));
      RUN(*alice, QStringLiteral("count chat.msgList contentItem.children"));
      QVERIFY2(openLongChat(group, QStringLiteral("Team"), kGroupLines, why), qPrintable(why));
    }
    // At rest: a moment later it has not moved.
    RUN(*alice, QStringLiteral("sync"));
    QTest::qWait(300);
    RUN(*alice, QStringLiteral("get chat.msgList atYEnd"));
    QCOMPARE(answer, QStringLiteral("true"));
    RUN(*alice, QStringLiteral("counted chat.msgList contentHeight"));
    QVERIFY2(answer.toInt() <= 12, qPrintable(answer + QStringLiteral(" layouts")));
    RUN(*alice, QStringLiteral("counted chat.msgList contentItem.children"));
    QVERIFY2(answer.toInt() <= 160, qPrintable(answer + QStringLiteral(" rows made and dropped")));
  }

  // Alice scrolls up in the group with the wheel while bob writes to her, then clicks her chat with him: it opens
  // at his newest message, whatever she did in the group.
  void chatOpensAtItsEndAfterScrollingUpInAnother() {
    QString why;
    const QString group = filledGroup(false, why);
    QVERIFY2(!group.isEmpty(), qPrintable(why));
    QVERIFY2(openLongChat(group, QStringLiteral("Team"), kGroupLines, why), qPrintable(why));

    // The wheel, notch by notch over the messages, moves the group's list away from its end.
    QVERIFY2(pointAt(QStringLiteral("chat.msgList"), why,
                     {QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("10"),
                      QStringLiteral("--delay"), QStringLiteral("40"), QStringLiteral("4")}),
             qPrintable(why));
    RUN(*alice, QStringLiteral("wait chat.msgList pinned = false"));
    RUN(*alice, QStringLiteral("get chat.msgList atYEnd"));
    QCOMPARE(answer, QStringLiteral("false"));

    constexpr int kLines = 20;
    QVERIFY2(bobWrites(QStringLiteral("main.conv.alice"), kLines), qPrintable(failure(*bob, answer)));
    RUN(*alice, QStringLiteral("wait main.conv.bob last_text = bob's line %1: a message to fill the chat").arg(kLines));
    QVERIFY2(openLongChat(QStringLiteral("main.conv.bob"), QStringLiteral("bob"), kLines, why), qPrintable(why));
    RUN(*alice, QStringLiteral("get chat.msgList pinned"));
    QCOMPARE(answer, QStringLiteral("true"));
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
    QVERIFY2(alice->process.waitForFinished(patientMs(kExitMs)), "the program did not quit");
    QVERIFY2(endedWith(alice->process, alice->log, 0), qPrintable(lastLines(alice->log, 20)));
  }

  // The display goes away under a running program: it closes its data and ends with its message and status
  // 1, not by a signal.
  void endsCleanlyWhenTheDisplayGoes() {
    alice = std::make_unique<Instance>(QStringLiteral("alice"), dir_.filePath(QStringLiteral("alice")), windowEnv());
    QCOMPARE(alice->reply(), QStringLiteral("ok ready"));
    RUN(*alice, QStringLiteral("wait unlock.submit visible = true"));
    xvfb_.terminate();
    QVERIFY(xvfb_.waitForFinished(patientMs(kExitMs)));
    QVERIFY2(alice->process.waitForFinished(patientMs(kExitMs)), "the program did not end");
    QVERIFY2(endedWith(alice->process, alice->log, 1), qPrintable(lastLines(alice->log, 20)));
    QVERIFY2(lastLines(alice->log, 20).contains(QLatin1String("the connection to the display was lost")),
             qPrintable(lastLines(alice->log, 20)));
  }
};

QTEST_GUILESS_MAIN(X11Test)

#include "x11_test.moc"
