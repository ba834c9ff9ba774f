#include <QtTest>
class T : public QObject { Q_OBJECT };
QTEST_MAIN(T)
#include "media_provider_test.moc"
