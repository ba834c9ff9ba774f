// Start-up and shutdown of the real program, run as a process (with the stand-in core library and a
// test-only main window): help, a data directory that cannot be made, a second instance, termination.

#include <signal.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <memory>

#include "core/base/testing/test_limit.h"

namespace {

const QString kAlreadyRunning = "tessik is already running with this data directory. Close the other window and retry.";

class Program {
 public:
  Program(const QString& root, const QStringList& args = {}, const QStringList& env = {}) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("XDG_DATA_HOME", root + "/data");
    e.insert("XDG_CONFIG_HOME", root + "/config");
    e.insert("XDG_RUNTIME_DIR", root + "/run");
    e.insert("QUORL_FAKECORE_TRACE", "1");
    for (const QString& kv : env) e.insert(kv.section('=', 0, 0), kv.section('=', 1));
    process.setProcessEnvironment(e);
    process.start(qEnvironmentVariable("QUORL_STARTUP_PROG"), args);
  }
  ~Program() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }

  // Waits until standard error holds the line; a start on a loaded machine may take up to the test's deadline.
  bool waitForLine(const QString& line) {
    QDeadlineTimer deadline(quorl::base::testing::patient(std::chrono::seconds(20)));
    while (!lines().contains(line)) {
      if (deadline.hasExpired() || process.state() == QProcess::NotRunning) return false;
      process.waitForReadyRead(100);
      err += process.readAllStandardError();
    }
    return true;
  }

  bool finish() {
    const bool done = process.waitForFinished(int(quorl::base::testing::patient(std::chrono::seconds(20)).count()));
    err += process.readAllStandardError();
    return done;
  }

  QStringList lines() const { return QString::fromUtf8(err).split('\n'); }
  QString out() { return QString::fromUtf8(process.readAllStandardOutput()); }

  QProcess process;
  QByteArray err;
};

// The screens and the controller go before the core library is closed.
bool shutDownInOrder(const QStringList& lines) {
  const QStringList order{"shutdown settings", "shutdown engine", "shutdown controller", "fakecore: close 1",
                          "shutdown core"};
  qsizetype at = -1;
  for (const QString& step : order) {
    const qsizetype found = lines.indexOf(step);
    if (found <= at) return false;
    at = found;
  }
  return true;
}

}  // namespace

class ProgramTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  int round_ = 0;

  // A new home for one run of the program; with a language, its settings choose that one.
  QString freshRoot(const QString& language = {}) {
    const QString root = dir_.filePath(QString::number(++round_));
    QDir().mkpath(root + "/run");
    QFile::setPermissions(root + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!language.isEmpty()) {
      QDir().mkpath(root + "/config/quorl");
      QFile settings(root + "/config/quorl/quorl-desktop.conf");
      if (settings.open(QIODevice::WriteOnly)) settings.write("[ui]\nlanguage=" + language.toUtf8() + "\n");
    }
    return root;
  }

 private Q_SLOTS:
  void initTestCase() { QVERIFY(QFile::exists(qEnvironmentVariable("QUORL_STARTUP_PROG"))); }

  void help() {
    const QString root = freshRoot();
    Program p(root, {"--help"});
    QVERIFY(p.finish());
    QCOMPARE(p.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.process.exitCode(), 0);
    QVERIFY(p.out().contains("quorl end-to-end encrypted chat"));
    QVERIFY(!QDir(root + "/data").exists());
    QVERIFY(!p.lines().contains("fakecore: open 1"));
  }

  void dataDirectoryCannotBeCreated() {
    const QString root = freshRoot();
    QFile blocker(root + "/data");  // a file where the directory should go
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Program p(root);
    QVERIFY(p.finish());
    QCOMPARE(p.process.exitCode(), 1);
    QVERIFY(p.err.contains("cannot create data dir\n"));
    QVERIFY(!p.err.contains("fakecore: open"));
  }

  void terminationEndsTheLoopInOrder_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
  }
  void terminationEndsTheLoopInOrder() {
    QFETCH(int, signal);
    const QString root = freshRoot();
    Program p(root);
    QVERIFY2(p.waitForLine("running"), p.err.constData());
    QVERIFY(QFile::exists(root + "/data/quorl/quorl-desktop/lock"));
    // The data directory that the program made is its owner's alone.
    const QFile::Permissions mode = QFileInfo(root + "/data/quorl/quorl-desktop").permissions();
    QVERIFY(mode.testFlags(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(!(mode & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                      QFile::ExeOther)));
    ::kill(static_cast<pid_t>(p.process.processId()), signal);
    QVERIFY(p.finish());
    QCOMPARE(p.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.process.exitCode(), 0);
    QVERIFY(shutDownInOrder(p.lines()));
    QVERIFY(p.lines().contains("fakecore: call 1"));  // the start-up status
  }

  // Signals that arrive before the event loop runs quit it right after it starts; a second one changes
  // nothing.
  void signalsBeforeTheLoopQuitOnce() {
    Program p(freshRoot(), {}, {"QUORL_STARTUP_RAISE=2"});
    QVERIFY(p.finish());
    QCOMPARE(p.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.process.exitCode(), 0);
    QVERIFY2(shutDownInOrder(p.lines()), p.err.constData());
    QCOMPARE(p.lines().count("shutdown core"), 1);
  }

  // Without a main window the program ends with 1 and never asks the core library for its status.
  void mainWindowCannotBeCreated() {
    Program p(freshRoot(), {}, {"QUORL_STARTUP_MAIN=qrc:/quorl-test/Missing.qml"});
    QVERIFY(p.finish());
    QCOMPARE(p.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.process.exitCode(), 1);
    QVERIFY(!p.lines().contains("running"));
    QVERIFY(!p.lines().contains("fakecore: call 1"));
    QVERIFY2(shutDownInOrder(p.lines()), p.err.constData());
  }

  void secondInstanceShowsTheFatalWindow() {
#ifdef QUORL_NO_SCREENS
    QSKIP("the screen module is not part of this build");
#endif
    const QString root = freshRoot("en");
    Program first(root);
    QVERIFY2(first.waitForLine("running"), first.err.constData());
    Program second(root);
    QVERIFY2(second.waitForLine("running"), second.err.constData());
    QVERIFY(second.lines().contains("quorl_open failed: code -3"));
    QVERIFY(second.lines().contains("fatal: " + kAlreadyRunning));
    QVERIFY(second.lines().contains("format: 0"));          // plain text, never markup
    QVERIFY(!second.lines().contains("fakecore: call 1"));  // no status request without a core
    for (Program* p : {&second, &first}) {
      ::kill(static_cast<pid_t>(p->process.processId()), SIGTERM);
      QVERIFY(p->finish());
      QCOMPARE(p->process.exitCode(), 0);
    }
  }

  // The fatal window's text follows the open's code, in the window's language; a core library that cannot be
  // loaded is named, with the loader's reason, and never reported as a locked keyring.
  void fatalTextFollowsTheOpenCode_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("env");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("text");
    const QString storage =
        "Cannot open local data: secure storage unavailable. Unlock your keyring (system keychain) and retry.";
    QTest::newRow("-1") << "en" << "QUORL_FAKECORE_OPEN_CODE=-1"
                        << "-1"
                        << "Invalid configuration (quorl_open code -1).";
    QTest::newRow("-2") << "en" << "QUORL_FAKECORE_OPEN_CODE=-2"
                        << "-2" << storage;
    QTest::newRow("0") << "en" << "QUORL_FAKECORE_OPEN_CODE=0"
                       << "0" << storage;
    QTest::newRow("-7") << "en" << "QUORL_FAKECORE_OPEN_CODE=-7"
                        << "-7" << storage;
    const QString missing = dir_.filePath("missing/libquorl.so");
    QTest::newRow("no core library")
        << "en" << "QUORL_STARTUP_CORE=" + missing << "-2"
        << "The core library of tessik could not be loaded: " + missing +
               " (cannot open shared object file: No such file or directory). Reinstall or rebuild tessik.";
    const QString notALibrary = dir_.filePath("libquorl.so");
    QFile file(notALibrary);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("not a library") > 0);
    file.close();
    QTest::newRow("not a library") << "en" << "QUORL_STARTUP_CORE=" + notALibrary << "-2"
                                   << "The core library of tessik could not be loaded: " + notALibrary +
                                          " (file too short). Reinstall or rebuild tessik.";
    QTest::newRow("-3 in Chinese") << "zh" << "QUORL_FAKECORE_OPEN_CODE=-3"
                                   << "-3" << QString::fromUtf8("tessik 已在使用此数据目录运行。请关闭另一个窗口后重试。");
    QTest::newRow("no core library in Chinese")
        << "zh" << "QUORL_STARTUP_CORE=" + missing << "-2"
        << QString::fromUtf8("无法加载 tessik 的核心库：") + missing +
               QString::fromUtf8("（cannot open shared object file: No such file or directory）。请重新安装或重新构建 tessik。");
  }
  void fatalTextFollowsTheOpenCode() {
#ifdef QUORL_NO_SCREENS
    QSKIP("the screen module is not part of this build");
#endif
    QFETCH(QString, language);
    QFETCH(QString, env);
    QFETCH(QString, code);
    QFETCH(QString, text);
    Program p(freshRoot(language), {}, {env});
    QVERIFY2(p.waitForLine("running"), p.err.constData());
    QVERIFY(p.lines().contains("quorl_open failed: code " + code));
    QVERIFY2(p.lines().contains("fatal: " + text), p.err.constData());
    ::kill(static_cast<pid_t>(p.process.processId()), SIGINT);
    QVERIFY(p.finish());
    QCOMPARE(p.process.exitCode(), 0);
  }
};

QTEST_MAIN(ProgramTest)
#include "program_test.moc"
