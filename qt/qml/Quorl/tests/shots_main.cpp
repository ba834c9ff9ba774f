// Renders every page and sheet of the screens, filled from test doubles, to PNG files for people to look
// at: quorl_screens_shots DIR [palette ...] (palettes default to "blue dark"; both languages each).

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <cstdio>

#include "doubles/doubles.h"

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  const QStringList args = app.arguments().mid(1);
  if (args.isEmpty()) {
    std::fputs("usage: quorl_screens_shots DIR [palette ...]\n", stderr);
    return 2;
  }
  QQmlApplicationEngine engine;
  installDoubles(&engine);
  engine.rootContext()->setContextProperty(QStringLiteral("shotDir"), args.first());
  const QStringList palettes = args.size() > 1 ? args.mid(1) : QStringList{"blue", "dark"};
  engine.rootContext()->setContextProperty(QStringLiteral("shotPalettes"), palettes);
  engine.load(QUrl(QStringLiteral("qrc:/quorl-test/Shots.qml")));
  if (engine.rootObjects().isEmpty()) return 1;
  return app.exec();
}
