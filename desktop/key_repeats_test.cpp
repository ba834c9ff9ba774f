// The key repeat filter: which presses reach an item that ignores repeats, and one that does not, for key
// sequences as X11 and other window systems send them.

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>
#include <vector>

#include "desktop/key_repeats.h"

namespace {

// Counts the presses it gets.
class CountingItem : public QQuickItem {
 public:
  int presses = 0;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    ++presses;
    event->accept();
  }
};

// One event to send. The filter compares `at`, the time stamp, for equality only.
struct Key {
  QEvent::Type type;
  int key;
  quint64 at;
  bool autoRepeat = false;
};

constexpr QEvent::Type P = QEvent::KeyPress;
constexpr QEvent::Type R = QEvent::KeyRelease;

}  // namespace

// Lets a QVariant carry the vector through addColumn and QFETCH. The macro specializes a Qt
// template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(std::vector<Key>)

class KeyRepeatsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void presses_data() {
    QTest::addColumn<std::vector<Key>>("keys");
    QTest::addColumn<int>("ignoring");  // presses that reach an item that ignores repeats
    QTest::addColumn<int>("plain");     // and an item that does not
    const int a = Qt::Key_A, b = Qt::Key_B;
    QTest::newRow("two taps") << std::vector<Key>{{P, a, 100}, {R, a, 150}, {P, a, 300}, {R, a, 350}} << 2 << 2;
    // The presses at 760 and 800 each match the release just before them in key and time, so the
    // ignoring item counts only the press at 100.
    QTest::newRow("held under X11: release and press share a time stamp")
        << std::vector<Key>{{P, a, 100}, {R, a, 760}, {P, a, 760}, {R, a, 800}, {P, a, 800}, {R, a, 900}} << 1 << 3;
    QTest::newRow("held, marked as repeats")
        << std::vector<Key>{{P, a, 100}, {P, a, 760, true}, {P, a, 800, true}, {R, a, 900}} << 1 << 3;
    // The times match at 200 but the keys differ, so the press of b is a new one.
    QTest::newRow("another key in the same instant")
        << std::vector<Key>{{P, a, 100}, {R, a, 200}, {P, b, 200}, {R, b, 300}} << 2 << 2;
    // The release of b replaces that of a as the one remembered, and the press at 300 does not
    // share its key or its time.
    QTest::newRow("the same key again after another")
        << std::vector<Key>{{P, a, 100}, {R, a, 200}, {P, b, 200}, {R, b, 200}, {P, a, 300}} << 3 << 3;
  }

  void presses() {
    QFETCH(std::vector<Key>, keys);
    QFETCH(int, ignoring);
    QFETCH(int, plain);
    quorl::desktop::KeyRepeatFilter filter;
    qApp->installEventFilter(&filter);

    for (const bool ignores : {true, false}) {
      QQuickWindow window;
      window.resize(200, 200);
      CountingItem item;
      item.setParentItem(window.contentItem());
      item.setSize(QSizeF(200, 200));
      if (ignores) item.setProperty("ignoresKeyRepeats", true);
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      item.forceActiveFocus();
      // Without active focus the window would hand the item no keys and its count would stay 0.
      QVERIFY(item.hasActiveFocus());
      for (const Key& k : keys) {
        QKeyEvent event(k.type, k.key, Qt::NoModifier, QString(QChar(k.key).toLower()), k.autoRepeat);
        event.setTimestamp(k.at);
        // Sent to the window, because the filter has to judge the press there before the window
        // passes it to the item.
        QCoreApplication::sendEvent(&window, &event);
      }
      QCOMPARE(item.presses, ignores ? ignoring : plain);
    }
    qApp->removeEventFilter(&filter);
  }
};

QTEST_MAIN(KeyRepeatsTest)

#include "key_repeats_test.moc"
