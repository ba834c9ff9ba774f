#include <QtTest>
class T : public QObject { Q_OBJECT };
QTEST_MAIN(T)
#include "core_client_test.moc"
