#include "desktop/program.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFontMetricsF>
#include <QApplication>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "api/v1/api.pb.h"
#include "desktop/app_controller.h"
#include "desktop/core_client.h"
#include "desktop/core_library.h"
#include "desktop/icon_provider.h"
#include "desktop/key_repeats.h"
#include "desktop/media_provider.h"
#include "desktop/text_widths.h"
#include "desktop/ui_settings.h"

namespace quorl::desktop {
namespace {

// The termination signals reach the event loop through a socket pair: the handler only writes one byte to
// the first end; the main thread watches the second.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const char one = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[0], &one, 1);
}

// False when any step failed; the steps before it stay in place. `quit` ends the program once a signal came.
bool installSignalPipe(QCoreApplication& app, std::function<void()> quit) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return false;
  auto* notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier, quit = std::move(quit)] {
    notifier->setEnabled(false);
    char byte = 0;
    [[maybe_unused]] ssize_t n = ::read(signalPipe[1], &byte, 1);
    quit();
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) != 0) return false;
  return ::sigaction(SIGINT, &action, nullptr) == 0;
}

// The window system's connection ends the process with exit() when the display goes away (Qt's X11 plugin
// does, from inside the event loop), while every object is alive and the core's threads are at work: the
// destructors of static objects would then run under them and may crash. While the event loop runs, such an
// exit closes the core first (its data locked, its keys wiped) and then ends the process at once.
std::atomic<bool> inEventLoop{false};
std::atomic<CoreClient*> openCore{nullptr};

void endLeftEventLoop() {
  if (!inEventLoop.exchange(false)) return;
  std::fputs("quorl-desktop: the connection to the display was lost; closing the local data and quitting\n", stderr);
  if (CoreClient* core = openCore.exchange(nullptr)) core->close();
  std::fflush(stderr);
  std::_Exit(1);
}

// Without a GPU that this user may render on, OpenGL is a software rasteriser (such as Mesa's llvmpipe), which
// holds far more memory than Qt Quick's own software renderer and draws these screens no better: the program
// then uses the latter. A renderer the person asked for through Qt's variables is left alone.
void preferSoftwareSceneGraphWithoutGpu() {
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) return;
  const QDir dri(QStringLiteral("/dev/dri"));
  for (const QString& node : dri.entryList({QStringLiteral("renderD*")}, QDir::System)) {
    if (::access(QFile::encodeName(dri.filePath(node)).constData(), R_OK | W_OK) == 0) return;
  }
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace

// In the language of the window that shows it (the catalogue is installed by then), in the fatal window's
// context.
QString fatalMessageFor(const CoreLibrary& library, long long code) {
  if (!library.loaded())
    return QCoreApplication::translate(
               "FatalWindow", "The core library of tessik could not be loaded: %1 (%2). Reinstall or rebuild tessik.")
        .arg(library.path(), library.error());
  switch (code) {
    case -1:
      return QCoreApplication::translate("FatalWindow", "Invalid configuration (quorl_open code -1).");
    case -3:
      return QCoreApplication::translate(
          "FatalWindow", "tessik is already running with this data directory. Close the other window and retry.");
    default:
      return QCoreApplication::translate(
          "FatalWindow",
          "Cannot open local data: secure storage unavailable. Unlock your keyring (system keychain) and retry.");
  }
}

int runProgram(int argc, char** argv, const ProgramOptions& options) {
  // The widgets' application, for the one widget the screens use: the save dialog (AppController).
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("quorl"));
  QCoreApplication::setApplicationName(QStringLiteral("quorl-desktop"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("tessik"));
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  preferSoftwareSceneGraphWithoutGpu();

  AppController* controller = nullptr;
  const bool signalsHandled = installSignalPipe(app, [&controller] {
    if (controller) {
      controller->quitNow();
    } else {
      QCoreApplication::quit();
    }
  });
  if (!signalsHandled) std::fputs("warning: cannot install signal handlers\n", stderr);
  KeyRepeatFilter keyRepeats;
  app.installEventFilter(&keyRepeats);

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("quorl end-to-end encrypted chat"));
  parser.addHelpOption();
  parser.process(app);

  const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  const bool dataDirExisted = !dataDir.isEmpty() && QDir(dataDir).exists();
  if (dataDir.isEmpty() || !QDir().mkpath(dataDir)) {
    std::fputs("cannot create data dir\n", stderr);
    return 1;
  }
  // The keys and the wrapped database key live here: a directory made now is its owner's alone, as the
  // core library would have made it.
  if (!dataDirExisted) QFile::setPermissions(dataDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  quorl::api::v1::OpenConfig config;
  config.set_data_dir(QDir(dataDir).absolutePath().toStdString());

  // Loading and opening the core library (its secret store, the data directory's lock, the vault) takes about
  // as long as the screen engine's start: it runs beside it, on a thread of its own, and the window waits for
  // the outcome only where it must choose between the main screen and the fatal window.
  std::unique_ptr<CoreLibrary> library;
  int64_t opened = 0;
  std::thread opener([&] {
    library = std::make_unique<CoreLibrary>(options.coreLibrary);
    opened = CoreClient::open(library->functions(), config);
  });

  auto engine = std::make_unique<QQmlApplicationEngine>();
  engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  auto settings = std::make_unique<UiSettings>(engine.get(), QString(), QString());
  settings->applyLanguage();
  engine->rootContext()->setContextProperty(QStringLiteral("ui"), settings.get());
  engine->addImageProvider(QStringLiteral("icon"), new IconProvider);
  TextWidths::publish(engine.get());
  QObject::connect(
      engine.get(), &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
      Qt::QueuedConnection);
  // Meanwhile the main screen's types are read (loading it below then only creates its objects), and the fonts
  // that the first page's texts need are found: the font database, and the fallback face of the language's
  // script (a language's own name is written in it).
  auto mainTypes = std::make_unique<QQmlComponent>(engine.get(), options.mainUrl);
  QFontMetricsF(QGuiApplication::font()).horizontalAdvance(QLocale(settings->language()).nativeLanguageName());

  opener.join();
  // A library that cannot be loaded counts as a failed open (-2); the fatal window says which file and why.
  if (!library->loaded())
    std::fprintf(stderr, "cannot load the core library %s: %s\n", qPrintable(library->path()),
                 qPrintable(library->error()));
  auto core = std::make_unique<CoreClient>(library->functions(), opened);

  if (core->handle() < 1) {
    std::fprintf(stderr, "quorl_open failed: code %lld\n", static_cast<long long>(core->handle()));
    engine->rootContext()->setContextProperty(QStringLiteral("fatalMessage"),
                                              fatalMessageFor(*library, core->handle()));
    engine->load(options.fatalUrl);
  } else {
    controller = new AppController(core.get());
    controller->setTestBuild(options.testBuild);
    engine->rootContext()->setContextProperty(QStringLiteral("app"), controller);
    engine->addImageProvider(QStringLiteral("media"),
                             new MediaProvider(controller, [controller](const QString& kind, const QStringList& args,
                                                                        std::function<void(QByteArray)> done) {
                               controller->fetchMedia(kind, args, std::move(done));
                             }));
    engine->load(options.mainUrl);
  }
  mainTypes.reset();

  int code = 1;
  if (!engine->rootObjects().isEmpty()) {
    if (controller) controller->start();
    if (options.onLoaded) options.onLoaded(*engine, controller);
    if (core->handle() > 0) openCore = core.get();
    static const bool exitHandled = std::atexit(endLeftEventLoop) == 0;
    inEventLoop = exitHandled;
    code = app.exec();
    inEventLoop = false;
    openCore = nullptr;
  }

  // Bindings still alive while the objects they read go away would only report that; nothing is shown now.
  engine->setOutputWarningsToStandardError(false);
  auto step = [&](const char* name) {
    if (options.onShutdownStep) options.onShutdownStep(name);
  };
  settings.reset();
  step("settings");
  engine.reset();
  step("engine");
  delete controller;
  controller = nullptr;
  step("controller");
  core.reset();
  step("core");
  return code;
}

}  // namespace quorl::desktop
