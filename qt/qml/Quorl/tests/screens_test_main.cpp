// Runs the screens' Qt Quick Test suites against test doubles of the controller `app` and the settings
// object `ui`, with the module's real translation catalogues.

#include <QQuickStyle>
#include <QtQuickTest>

#include "doubles/doubles.h"

class Setup : public QObject {
  Q_OBJECT

 public Q_SLOTS:
  void applicationAvailable() { QQuickStyle::setStyle(QStringLiteral("Basic")); }
  void qmlEngineAvailable(QQmlEngine* engine) { installDoubles(engine); }
};

QUICK_TEST_MAIN_WITH_SETUP(quorl_screens, Setup)

#include "screens_test_main.moc"
