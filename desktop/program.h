#pragma once
// The desktop program from start to exit: application object, termination signals, data directory, core
// library, screen engine and the first window, then the shutdown in a fixed order.

#include <QString>
#include <QUrl>
#include <functional>

class AppController;
class QQmlApplicationEngine;

namespace quorl::desktop {

// The root components of the screen module, loaded by their resource URLs.
inline const QUrl kMainUrl{QStringLiteral("qrc:/qt/qml/Quorl/Main.qml")};
inline const QUrl kFatalWindowUrl{QStringLiteral("qrc:/qt/qml/Quorl/FatalWindow.qml")};

struct ProgramOptions {
  // The core library's file, loaded at start.
  QString coreLibrary;
  QUrl mainUrl = kMainUrl;
  QUrl fatalUrl = kFatalWindowUrl;
  // Test-only programs: the screens' test aids (`app.testBuild`), such as a path field beside the photo picker.
  bool testBuild = false;
  // Runs once the root window loaded, before the event loop (the controller is null in the fatal case).
  std::function<void(QQmlApplicationEngine& engine, AppController* controller)> onLoaded;
  // Told each shutdown step as it is taken: "settings", "engine", "controller", "core".
  std::function<void(const char* step)> onShutdownStep;
};

class CoreLibrary;

// The fatal window's reason, in the language in use: the core library could not be loaded, or its open
// failed with `code`.
QString fatalMessageFor(const CoreLibrary& library, long long code);

int runProgram(int argc, char** argv, const ProgramOptions& options = {});

}  // namespace quorl::desktop
