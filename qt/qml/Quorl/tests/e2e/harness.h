// What the end-to-end tests share: the stand-in server and program instances under the test driver
// (driver.cpp), each instance with a home of its own, and the macros that run the driver's commands.
//
//   e2e::Instance alice(QStringLiteral("alice"), dir.filePath(QStringLiteral("alice")));
//   QCOMPARE(alice.reply(), QStringLiteral("ok ready"));
//   RUN(alice, QStringLiteral("click welcome.register"));   // the answer's value is left in `answer`
#pragma once

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <memory>

#include "core/base/testing/test_limit.h"

namespace e2e {

inline constexpr int kReplyMs = 40000;  // the driver gives up on its own after 30 s
inline constexpr int kExitMs = 20000;

// A wait of the harness for something expected (the driver's answer, a program's start or end): up to the test's
// deadline, never less than `atLeastMs`, plus `graceMs` for an answer the driver sends when that deadline passes.
inline int patientMs(int atLeastMs, int graceMs = 0) {
  return int(quorl::base::testing::patient(std::chrono::milliseconds(atLeastMs)).count()) + graceMs;
}

inline QString lastLines(const QString& path, int count) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
  return lines.mid(qMax(0, int(lines.size()) - count)).join(QLatin1Char('\n'));
}

// Whether a program that has ended ended with `code`. LeakSanitizer's own tracer now and then crashes while it
// stops the threads for its check at exit (a fault of the tool, met on busy machines, after main has returned):
// the run then ends by the tool's abort with its "fatal error" and no report of the program's own. Such an end
// counts as the code asked for, with a warning, so that the tool's crash does not pass for the program's; any
// report of a real fault in the log still fails.
inline bool endedWith(const QProcess& process, const QString& log, int code) {
  if (process.exitStatus() == QProcess::NormalExit) return process.exitCode() == code;
  const QString tail = lastLines(log, 60);
  const bool toolCrashed = tail.contains(QLatin1String("Tracer caught signal")) &&
                           tail.contains(QLatin1String("LeakSanitizer has encountered a fatal error"));
  QFile file(log);
  const QByteArray all = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  const bool programFault = all.contains("ERROR: AddressSanitizer") || all.contains("ERROR: LeakSanitizer") ||
                            all.contains("runtime error:");
  if (!toolCrashed || programFault) return false;
  qWarning("%s: the leak checker's tracer crashed at exit; the leak check of this run did not happen",
           qPrintable(log));
  return true;
}

// Starts the stand-in server on a free loopback port with its data and log under `dir`; true once it has
// printed its address, fingerprint and id (into `info`).
inline bool startServer(QProcess& server, const QString& dir, const QString& log, QJsonObject& info) {
  server.setStandardErrorFile(log);
  server.start(qEnvironmentVariable("QUORL_E2E_SERVER"), {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                                          QStringLiteral("--data"), dir + QStringLiteral("/server")});
  QDeadlineTimer deadline(patientMs(20000));
  while (!server.canReadLine()) {
    if (deadline.hasExpired() || server.state() == QProcess::NotRunning) return false;
    server.waitForReadyRead(100);
  }
  info = QJsonDocument::fromJson(server.readLine()).object();
  return !info.value(QStringLiteral("address")).toString().isEmpty();
}

inline void stopServer(QProcess& server) {
  if (server.state() == QProcess::NotRunning) return;
  server.terminate();
  if (!server.waitForFinished(patientMs(kExitMs))) server.kill();
}

// One program instance under the driver, with a home of its own; `extra` adds to its environment.
class Instance {
 public:
  Instance(const QString& name, const QString& root, const QProcessEnvironment& extra = {})
      : name(name), log(root + QStringLiteral("/program.log")) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* sub : {"home", "data", "config", "cache", "run"}) QDir().mkpath(root + QLatin1Char('/') + sub);
    QFile::setPermissions(root + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
    env.insert(extra);
    process.setProcessEnvironment(env);
    process.setStandardErrorFile(log);
    process.start(qEnvironmentVariable("QUORL_E2E_DRIVER"), {});
  }

  ~Instance() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }

  void post(const QString& line) {
    last = line;
    process.write(line.toUtf8() + '\n');
  }

  // The driver's answer to the last command: "ok ..." or "fail ...".
  QString reply() {
    // The driver gives up at the same deadline, or 30 s after the command at least, and then answers.
    QDeadlineTimer deadline(patientMs(kReplyMs, 10000));
    for (;;) {
      while (process.canReadLine()) {
        const QString line = QString::fromUtf8(process.readLine()).trimmed();
        if (line.startsWith(QLatin1String("driver: "))) return line.mid(8);
      }
      if (process.state() == QProcess::NotRunning) {
        return QStringLiteral("fail the program ended (exit code %1)").arg(process.exitCode());
      }
      if (deadline.hasExpired()) return QStringLiteral("fail no answer from the driver");
      process.waitForReadyRead(100);
    }
  }

  QString run(const QString& line) {
    post(line);
    return reply();
  }

  const QString name;
  const QString log;
  QProcess process;
  QString last;
};

inline QString failure(const Instance& who, const QString& answer) {
  return QStringLiteral("%1: %2 -> %3").arg(who.name, who.last, answer);
}

// The driver's commands that register `username` from the welcome page on the server at `address` (its
// certificate trusted as shown), through to the main page online.
inline QStringList registration(const QString& address, const QString& username) {
  return {QStringLiteral("wait welcome.register enabled = true"),
          QStringLiteral("click welcome.register"),
          QStringLiteral("fill server.address ") + address,
          QStringLiteral("key server.address Return"),
          QStringLiteral("wait servertrust.fingerprint text ~ ^([0-9A-F]{4} )+[0-9A-F]{4}$"),
          QStringLiteral("click servertrust.confirm"),
          QStringLiteral("wait register.entropyPad visible = true"),
          QStringLiteral("type register.entropyPad qwertyuiopasdfghjklzxcvbnm1234567890abcd"),
          QStringLiteral("wait register.passphrase text ~ ^[a-z]+( [a-z]+){11}$"),
          QStringLiteral("click register.confirmSaved"),
          QStringLiteral("type register.username ") + username,
          QStringLiteral("wait register.usernameStatus available = true"),
          QStringLiteral("wait register.submit enabled = true"),
          QStringLiteral("click register.submit"),
          QStringLiteral("fill setpw.password correct horse battery"),
          QStringLiteral("fill setpw.confirm correct horse battery"),
          QStringLiteral("click setpw.submit"),
          QStringLiteral("wait main.connection text = online")};
}

// The fingerprint as the trust dialog groups it, or as the server prints it, compared without blanks or case.
inline QString plainHex(QString text) { return text.remove(QLatin1Char(' ')).toLower(); }

}  // namespace e2e

// Runs a command; a failure ends the test function. The answer's value is left in `answer`.
#define RUN(who, line)                                                                         \
  do {                                                                                         \
    answer = (who).run(line);                                                                  \
    QVERIFY2(answer.startsWith(QLatin1String("ok")), qPrintable(e2e::failure((who), answer))); \
    answer = answer.mid(3);                                                                    \
  } while (0)
