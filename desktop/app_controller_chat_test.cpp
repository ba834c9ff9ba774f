#include <QtTest>
class T : public QObject { Q_OBJECT };
QTEST_MAIN(T)
#include "app_controller_chat_test.moc"
