// The program's weight in a real X11 window beside the smallest Qt Quick window of the same Qt on the same
// platform (minimal_window.cpp), on a virtual X server (Xvfb, whose OpenGL is a software rasteriser):
//   - start to first frame (the median of a few starts, first_frame.h; the program's files are in the
//     operating system's cache after the first start, as on a desktop) and resident memory then, on an empty
//     data directory;
//   - resident memory after registering and chatting with a few others (the program only);
//   - a returning person's start: the same data directory started again, its first frame (the lock page),
//     then the password given and the conversation list shown; beside the minimal window's first frame plus
//     Argon2id with the vault's parameters, which no unlock can avoid (the median of a few starts each, and
//     the ratio).
// Each is measured with the scene graph as picked by default, and with OpenGL (QSG_RHI_BACKEND=opengl) and Qt
// Quick's software renderer (QT_QUICK_BACKEND=software) asked for. The program runs under the end-to-end tests' driver
// (driver.cpp), inside a private session bus with a throw-away keyring (scripts/keyring-session, which this benchmark
// starts itself). Run by scripts/bench; figures are printed, nothing is asserted.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <map>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "core/cryptox/cryptox.h"
#include "core/store/vault/vault.h"
#include "first_frame.h"
#include "harness.h"

using namespace e2e;

namespace {

// How the scene graph is chosen: by default, or asked for through the environment.
enum class Scene { Default, OpenGl, Software };

const char* sceneName(Scene scene) {
  switch (scene) {
    case Scene::OpenGl:
      return "OpenGL (asked for)";
    case Scene::Software:
      return "software (asked for)";
    case Scene::Default:
      break;
  }
  return "as picked";
}

constexpr int kStarts = 5;
constexpr int kSettleMs = 2000;

struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void check(bool ok, const QString& what) {
  if (!ok) throw Failed(what.toStdString());
}

QString step(Instance& who, const QString& line) {
  const QString answer = who.run(line);
  check(answer.startsWith(QLatin1String("ok")), failure(who, answer));
  return answer.mid(3);
}

// The resident set of a process, in MiB.
double residentMiB(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  check(status.open(QIODevice::ReadOnly), QStringLiteral("cannot read the status of process %1").arg(pid));
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
  }
  throw Failed("no VmRSS");
}

// Where a process's resident memory lies, in MiB by kind of mapping, with its thread count: the figures that
// say what to cut.
QString breakdown(qint64 pid) {
  QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
  check(smaps.open(QIODevice::ReadOnly), QStringLiteral("cannot read the mappings of process %1").arg(pid));
  static const std::vector<std::pair<const char*, std::vector<const char*>>> kinds{
      {"OpenGL (Mesa, LLVM)", {"libLLVM", "_dri.so", "libgallium", "libGL", "libEGL", "libglapi", "libdrm"}},
      {"Qt", {"libQt6"}},
      {"core library", {"libquorl"}},
      {"fonts", {"/fonts/"}},
      {"ICU", {"libicu"}},
  };
  std::map<QString, double> kib;
  QString kind;
  for (const QByteArray& line : smaps.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() >= 5 && fields[0].contains('-') && !fields[0].endsWith(':')) {
      const QString path = fields.size() >= 6 ? QString::fromUtf8(fields[5]) : QString();
      kind = path.isEmpty() || path.startsWith(QLatin1Char('[')) ? QStringLiteral("heap, stacks, anonymous")
                                                                 : QStringLiteral("other files");
      for (const auto& [name, marks] : kinds) {
        for (const char* mark : marks) {
          if (path.contains(QLatin1String(mark))) kind = QString::fromLatin1(name);
        }
      }
    } else if (line.startsWith("Rss:")) {
      kib[kind] += fields.value(1).toDouble();
    }
  }
  QStringList parts;
  for (const auto& [name, size] : kib) parts << QStringLiteral("%1 %2").arg(name).arg(size / 1024, 0, 'f', 1);
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (status.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (line.startsWith("Threads:"))
        parts << QStringLiteral("threads %1").arg(QString::fromLatin1(line.mid(8).trimmed()));
    }
  }
  return parts.join(QStringLiteral("; "));
}

void settle() { QThread::msleep(kSettleMs); }

QString monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return QString::number(qint64(now.tv_sec) * 1000000000 + now.tv_nsec);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Figures {
  double firstFrameMs = 0;
  double startMiB = 0;
  double afterChatsMiB = -1;
  QString where;  // the breakdown at the last figure
  // A returning person's start: first frame (the lock page), then from the password's submission to the
  // conversation list.
  double returningFrameMs = -1;
  double returningUnlockMs = -1;
  std::pair<double, double> returningSpreadMs;  // the fastest and slowest whole start
};

constexpr const char* kUnlockPassword = "correct horse battery";

// Argon2id of the unlock password with the parameters the vault wraps its key with: the floor of any unlock.
double argon2Ms() {
  const quorl::vault::Params p = quorl::vault::kParamsV1;
  const std::string password = kUnlockPassword;
  const std::vector<uint8_t> salt(16, 7);
  std::vector<double> ms;
  for (int i = 0; i < kStarts; ++i) {
    QElapsedTimer timer;
    timer.start();
    auto key = quorl::cryptox::Argon2id(quorl::base::bytesOf(password), salt, p.Time, p.MemoryKiB, p.Threads, 32);
    ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    check(key.ok(), QStringLiteral("Argon2id failed"));
  }
  return median(ms);
}

class Bench {
 public:
  Bench() {
    check(dir_.isValid(), QStringLiteral("no scratch folder"));
    xvfb_.start(QStringLiteral("Xvfb"),
                {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                 QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QDeadlineTimer deadline(20000);
    while (!xvfb_.canReadLine()) {
      check(!deadline.hasExpired() && xvfb_.state() != QProcess::NotRunning, QStringLiteral("Xvfb did not start"));
      xvfb_.waitForReadyRead(100);
    }
    display_ = QLatin1Char(':') + QString::fromLatin1(xvfb_.readLine()).trimmed();
    QJsonObject info;
    check(startServer(server_, dir_.path(), dir_.filePath(QStringLiteral("server.log")), info),
          QStringLiteral("the stand-in server did not start"));
    address_ = info.value(QStringLiteral("address")).toString();
  }

  ~Bench() {
    stopServer(server_);
    xvfb_.terminate();
    xvfb_.waitForFinished(kExitMs);
  }

  QProcessEnvironment windowEnv(Scene scene) const {
    QProcessEnvironment env;
    env.insert(QStringLiteral("DISPLAY"), display_);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    if (scene == Scene::Software) env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    if (scene == Scene::OpenGl) env.insert(QStringLiteral("QSG_RHI_BACKEND"), QStringLiteral("opengl"));
    // QUORL_BENCH_ENV="NAME=VALUE NAME=VALUE" adds to the environment of the measured windows, for trying out
    // Qt's and the C library's settings.
    for (const QString& pair : qEnvironmentVariable("QUORL_BENCH_ENV").split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
      env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    }
    return env;
  }

  Figures minimalWindow(Scene scene) {
    std::vector<double> frames, rss;
    QString where;
    for (int i = 0; i < kStarts; ++i) {
      QProcess window;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert(windowEnv(scene));
      env.insert(QStringLiteral("QUORL_BENCH_START"), monotonicNow());
      window.setProcessEnvironment(env);
      window.start(QStringLiteral(QUORL_MINIMAL_WINDOW_FILE), {});
      QDeadlineTimer deadline(30000);
      while (!window.canReadLine()) {
        check(!deadline.hasExpired() && window.state() != QProcess::NotRunning,
              QStringLiteral("the minimal window showed no frame"));
        window.waitForReadyRead(100);
      }
      frames.push_back(QString::fromLatin1(window.readLine()).section(QLatin1Char(' '), 1).toDouble());
      settle();
      rss.push_back(residentMiB(window.processId()));
      where = breakdown(window.processId());
      window.kill();
      window.waitForFinished(kExitMs);
    }
    Figures figures;
    figures.firstFrameMs = median(frames);
    figures.startMiB = median(rss);
    figures.where = where;
    return figures;
  }

  Figures program(Scene scene) {
    std::vector<double> frames, rss;
    for (int i = 0; i < kStarts; ++i) {
      QProcessEnvironment env = windowEnv(scene);
      env.insert(QStringLiteral("QUORL_BENCH_START"), monotonicNow());
      Instance start(QStringLiteral("start"), dir_.filePath(QStringLiteral("start-%1-%2").arg(int(scene)).arg(i)), env);
      check(start.reply() == QLatin1String("ok ready"), QStringLiteral("the program did not start"));
      frames.push_back(step(start, QStringLiteral("firstframe")).toDouble());
      step(start, QStringLiteral("wait welcome.register enabled = true"));
      settle();
      rss.push_back(residentMiB(start.process.processId()));
    }
    Figures figures;
    figures.firstFrameMs = median(frames);
    figures.startMiB = median(rss);

    // One person registers and starts a chat with each of the others, who answer.
    const QString me = QStringList{QStringLiteral("gil"), QStringLiteral("ola"), QStringLiteral("sam")}[int(scene)];
    Instance person(me, dir_.filePath(me), windowEnv(scene));
    check(person.reply() == QLatin1String("ok ready"), QStringLiteral("the program did not start"));
    registerAccount(person, me);
    for (auto& peer : peers_) {
      step(person, QStringLiteral("click main.newChat"));
      step(person, QStringLiteral("fill newchat.username ") + peer->name);
      step(person, QStringLiteral("click newchat.submit"));
      step(person, QStringLiteral("wait chat.title text = ") + peer->name);
      step(person, QStringLiteral("fill chat.input hello ") + peer->name);
      step(person, QStringLiteral("key chat.input Return"));
    }
    for (auto& peer : peers_) {
      step(*peer, QStringLiteral("click ") + conversationWith(*peer, me));
      step(*peer, QStringLiteral("wait chat.title text = ") + me);
      step(*peer, QStringLiteral("fill chat.input hi ") + me + QStringLiteral(", and a longer answer than that"));
      step(*peer, QStringLiteral("key chat.input Return"));
    }
    step(person, QStringLiteral("names chat.msg. 2"));
    settle();
    figures.afterChatsMiB = residentMiB(person.process.processId());
    figures.where = breakdown(person.process.processId());
    person.process.kill();
    person.process.waitForFinished(kExitMs);

    // The same person starts the program again: the lock page, the password, the list of the three chats.
    std::vector<double> lockFrames, unlocks, wholes;
    for (int i = 0; i < kStarts; ++i) {
      QProcessEnvironment env = windowEnv(scene);
      env.insert(QStringLiteral("QUORL_BENCH_START"), monotonicNow());
      Instance again(me, dir_.filePath(me), env);
      check(again.reply() == QLatin1String("ok ready"), QStringLiteral("the program did not start again"));
      lockFrames.push_back(step(again, QStringLiteral("firstframe")).toDouble());
      step(again, QStringLiteral("fill unlock.password ") + QLatin1String(kUnlockPassword));
      QElapsedTimer timer;
      timer.start();
      step(again, QStringLiteral("click unlock.submit"));
      step(again, QStringLiteral("names main.conv. %1").arg(peers_.size()));
      unlocks.push_back(double(timer.nsecsElapsed()) / 1e6);
      wholes.push_back(lockFrames.back() + unlocks.back());
      again.process.kill();
      again.process.waitForFinished(kExitMs);
    }
    figures.returningFrameMs = median(lockFrames);
    figures.returningUnlockMs = median(unlocks);
    const auto [fastest, slowest] = std::minmax_element(wholes.begin(), wholes.end());
    figures.returningSpreadMs = {*fastest, *slowest};
    return figures;
  }

  // The others run offscreen: only the measured program has a window.
  void startPeers() {
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    for (const char* name : {"bob", "carol", "dave"}) {
      peers_.push_back(
          std::make_unique<Instance>(QString::fromLatin1(name), dir_.filePath(QString::fromLatin1(name)), env));
      check(peers_.back()->reply() == QLatin1String("ok ready"), QStringLiteral("a peer did not start"));
      registerAccount(*peers_.back(), QString::fromLatin1(name));
    }
  }

 private:
  // The name of the row of `who`'s conversation list that is the chat with `other`, once it is there.
  static QString conversationWith(Instance& who, const QString& other) {
    QDeadlineTimer deadline(kReplyMs);
    for (;;) {
      for (const QString& row : step(who, QStringLiteral("names main.conv.")).split(QLatin1Char(' '))) {
        if (step(who, QStringLiteral("get %1 title").arg(row)) == other) return row;
      }
      check(!deadline.hasExpired(), who.name + QStringLiteral(" has no conversation with ") + other);
      QThread::msleep(200);
    }
  }

  void registerAccount(Instance& who, const QString& name) {
    step(who, QStringLiteral("wait welcome.register enabled = true"));
    step(who, QStringLiteral("click welcome.register"));
    step(who, QStringLiteral("fill server.address ") + address_);
    step(who, QStringLiteral("key server.address Return"));
    step(who, QStringLiteral("click servertrust.confirm"));
    step(who, QStringLiteral("type register.entropyPad qwertyuiopasdfghjklzxcvbnm1234567890abcd"));
    step(who, QStringLiteral("wait register.passphrase text ~ ^[a-z]+( [a-z]+){11}$"));
    step(who, QStringLiteral("click register.confirmSaved"));
    step(who, QStringLiteral("type register.username ") + name);
    step(who, QStringLiteral("wait register.usernameStatus available = true"));
    step(who, QStringLiteral("click register.submit"));
    step(who, QStringLiteral("fill setpw.password ") + QLatin1String(kUnlockPassword));
    step(who, QStringLiteral("fill setpw.confirm ") + QLatin1String(kUnlockPassword));
    step(who, QStringLiteral("click setpw.submit"));
    step(who, QStringLiteral("wait main.connection text = online"));
  }

  QTemporaryDir dir_;
  QProcess xvfb_;
  QProcess server_;
  QString display_;
  QString address_;
  std::vector<std::unique_ptr<Instance>> peers_;
};

void print(const char* what, Scene scene, const Figures& f) {
  std::printf("%-24s %-22s %10.0f %12.1f", what, sceneName(scene), f.firstFrameMs, f.startMiB);
  if (f.afterChatsMiB >= 0) std::printf(" %18.1f", f.afterChatsMiB);
  std::printf("\n    resident MiB by kind: %s\n", qPrintable(f.where));
}

// A returning person's start beside the minimal window's first frame plus Argon2id.
void printReturning(Scene scene, const Figures& program, const Figures& minimal, double argon2) {
  const double ours = program.returningFrameMs + program.returningUnlockMs;
  const double floor = minimal.firstFrameMs + argon2;
  std::printf("returning person         %-22s lock page %.0f ms + password to list %.0f ms = %.0f ms "
              "(whole starts %.0f to %.0f ms); minimal window %.0f ms + Argon2id %.0f ms = %.0f ms; vs_ref %.2f\n",
              sceneName(scene), program.returningFrameMs, program.returningUnlockMs, ours,
              program.returningSpreadMs.first, program.returningSpreadMs.second, minimal.firstFrameMs, argon2, floor,
              ours / floor);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qputenv("QUORL_E2E_DRIVER", QUORL_E2E_DRIVER_FILE);
  qputenv("QUORL_E2E_SERVER", QUORL_E2E_SERVER_FILE);
  // The program needs a secret store: the benchmark runs itself again inside a throw-away keyring session.
  if (!qEnvironmentVariableIsSet("QUORL_BENCH_IN_SESSION")) {
    qputenv("QUORL_BENCH_IN_SESSION", "1");
    return QProcess::execute(QStringLiteral("sh"), {QStringLiteral(QUORL_KEYRING_SESSION), app.applicationFilePath()});
  }
  for (const char* tool : {"Xvfb"}) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
      std::printf("skipped: %s is not installed\n", tool);
      return 0;
    }
  }
  try {
    Bench bench;
    std::printf("%-24s %-22s %10s %12s %18s\n", "window", "scene graph", "frame (ms)", "start (MiB)", "3 chats (MiB)");
    std::map<Scene, Figures> minimal, program;
    for (Scene scene : {Scene::OpenGl, Scene::Software}) {
      minimal[scene] = bench.minimalWindow(scene);
      print("minimal Qt Quick window", scene, minimal[scene]);
    }
    bench.startPeers();
    for (Scene scene : {Scene::Default, Scene::OpenGl, Scene::Software}) {
      program[scene] = bench.program(scene);
      print("quorl-desktop", scene, program[scene]);
    }
    const double argon2 = argon2Ms();
    // Each beside the minimal window with the same scene graph asked for.
    printReturning(Scene::OpenGl, program[Scene::OpenGl], minimal[Scene::OpenGl], argon2);
    printReturning(Scene::Software, program[Scene::Software], minimal[Scene::Software], argon2);
  } catch (const Failed& e) {
    std::fprintf(stderr, "window_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
