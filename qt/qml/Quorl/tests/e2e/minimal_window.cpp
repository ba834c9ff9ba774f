// The yardstick of the window benchmark: the smallest Qt Quick program with a window of the program's size
// and one line of text, on the same Qt and platform. It prints "first-frame MS" (first_frame.h) once its first
// frame is shown and then runs until it is ended.

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <cstdio>

#include "first_frame.h"

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQmlApplicationEngine engine;
  engine.loadData(R"(import QtQuick
Window { width: 1040; height: 680; visible: true; Text { anchors.centerIn: parent; text: "tessik" } })");
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  if (!window) return 1;
  bool shown = false;
  QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&shown] {
    if (shown) return;
    shown = true;
    std::printf("first-frame %.1f\n", e2e::msSinceBenchStart());
    std::fflush(stdout);
  });
  return app.exec();
}
