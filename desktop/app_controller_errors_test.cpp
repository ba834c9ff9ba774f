#include <QtTest>
class T : public QObject { Q_OBJECT };
QTEST_MAIN(T)
#include "app_controller_errors_test.moc"
