// The real program with the test-only main window, reporting on standard error what the start-up tests
// look for: "running" once the event loop runs, "fatal: <text>" and "format: <n>" for the fatal window's
// message and its text format, and each shutdown step as it is taken. QUORL_STARTUP_MAIN names another main
// window; QUORL_STARTUP_RAISE=N raises SIGTERM N times once the window loaded, before the event loop runs.
#include <signal.h>

#include <QQmlApplicationEngine>
#include <QQmlProperty>
#include <QTimer>
#include <cstdio>

#include "desktop/app_controller.h"
#include "desktop/program.h"

int main(int argc, char** argv) {
  quorl::desktop::ProgramOptions options;
  // The stand-in core library unless QUORL_STARTUP_CORE names another (to try the program on a real one).
  const QString other = qEnvironmentVariable("QUORL_STARTUP_CORE");
  options.coreLibrary = other.isEmpty() ? QStringLiteral(QUORL_FAKECORE_LIBRARY) : other;
  const QString mainUrl = qEnvironmentVariable("QUORL_STARTUP_MAIN");
  options.mainUrl = QUrl(mainUrl.isEmpty() ? QStringLiteral("qrc:/quorl-test/Main.qml") : mainUrl);
  options.onLoaded = [](QQmlApplicationEngine& engine, AppController* controller) {
    for (int i = qEnvironmentVariableIntValue("QUORL_STARTUP_RAISE"); i > 0; --i) ::raise(SIGTERM);
    if (!controller) {
      QObject* label = engine.rootObjects().first()->findChild<QObject*>(QStringLiteral("fatal.error"));
      const QString text = label ? QQmlProperty::read(label, QStringLiteral("text")).toString() : QString();
      const int format = label ? QQmlProperty::read(label, QStringLiteral("textFormat")).toInt() : -1;
      std::fprintf(stderr, "fatal: %s\nformat: %d\n", qPrintable(text), format);
    }
    QTimer::singleShot(0, [] { std::fputs("running\n", stderr); });
  };
  options.onShutdownStep = [](const char* step) { std::fprintf(stderr, "shutdown %s\n", step); };
  return quorl::desktop::runProgram(argc, argv, options);
}
