// The icon provider: SVG path data read into paths (every command form the icon set uses, and data that stops
// making sense), and the images drawn from them: size, colour, stroke against fill, and ids it refuses.

#include <QPainterPath>
#include <QtTest>

#include "desktop/icon_provider.h"

class IconProviderTest : public QObject {
  Q_OBJECT

  static QImage request(const QString& id) {
    IconProvider provider;
    QSize size;
    QImage image = provider.requestImage(id, &size, QSize());
    if (!image.isNull()) [&] { QCOMPARE(size, image.size()); }();
    return image;
  }

 private Q_SLOTS:
  void parsesPathData_data() {
    QTest::addColumn<QString>("data");
    QTest::addColumn<QRectF>("bounds");
    QTest::addColumn<int>("elements");
    // A circle as the icon set writes one: two half arcs, each a pair of quarter-turn curves.
    QTest::newRow("circle") << QStringLiteral("M3 12 a9 9 0 1 0 18 0 a9 9 0 1 0 -18 0 ") << QRectF(3, 3, 18, 18)
                            << 1 + 4 * 3;
    QTest::newRow("lines, relative and implicit")
        << QStringLiteral("M4 6.5h16M4 12h16M4 17.5h16") << QRectF(4, 6.5, 16, 11) << 6;
    QTest::newRow("pairs after a move are lines") << QStringLiteral("M1 1 5 1 5 5z") << QRectF(1, 1, 4, 4) << 4;
    QTest::newRow("compact numbers and flags")
        << QStringLiteral("M10 10a2 2 0 0 1-2 2") << QRectF(8, 10, 2, 2) << 1 + 3;
    QTest::newRow("one number after another without blanks")
        << QStringLiteral("M1.5.5L-1-2") << QRectF(-1, -2, 2.5, 2.5) << 2;
    QTest::newRow("vertical relative") << QStringLiteral("M12 18v3") << QRectF(12, 18, 0, 3) << 2;
    QTest::newRow("cubic with its smooth form")
        << QStringLiteral("M0 0C0 10 10 10 10 0S20 -10 20 0") << QRectF(0, -7.5, 20, 15) << 1 + 3 + 3;
    QTest::newRow("quadratic with its smooth form")
        << QStringLiteral("M0 0Q5 10 10 0T20 0") << QRectF(0, -5, 20, 10) << 1 + 2 * 3;
    QTest::newRow("zero radius arc is a line") << QStringLiteral("M0 0A0 5 0 0 1 4 0") << QRectF(0, 0, 4, 0) << 2;
    QTest::newRow("too small radii grow to reach") << QStringLiteral("M0 0A1 1 0 0 1 10 0") << QRectF(0, -5, 10, 5)
                                                   << 1 + 2 * 3;
    QTest::newRow("an exponent") << QStringLiteral("M1e1 0L2E+1 0") << QRectF(10, 0, 10, 0) << 2;
    // What comes after a fault is dropped; what came before stays.
    QTest::newRow("a missing number") << QStringLiteral("M4 4L8 8L9") << QRectF(4, 4, 4, 4) << 2;
    QTest::newRow("an unknown command") << QStringLiteral("M4 4L8 8X1 1L0 0") << QRectF(4, 4, 4, 4) << 2;
    QTest::newRow("numbers before any command") << QStringLiteral("4 4L8 8") << QRectF() << 0;
    QTest::newRow("a bad flag") << QStringLiteral("M0 0L2 2A1 1 0 2 0 4 4") << QRectF(0, 0, 2, 2) << 2;
    QTest::newRow("empty") << QString() << QRectF() << 0;
    QTest::newRow("only blanks and commas") << QStringLiteral(" , ,") << QRectF() << 0;
  }
  void parsesPathData() {
    QFETCH(QString, data);
    QFETCH(QRectF, bounds);
    QFETCH(int, elements);
    const QPainterPath path = parseSvgPath(data);
    QCOMPARE(path.elementCount(), elements);
    const QRectF got = path.boundingRect();
    for (auto [g, w] : {std::pair{got.left(), bounds.left()}, std::pair{got.top(), bounds.top()},
                        std::pair{got.right(), bounds.right()}, std::pair{got.bottom(), bounds.bottom()}}) {
      QVERIFY2(qAbs(g - w) < 0.05, qPrintable(QStringLiteral("bounds %1,%2 %3x%4")
                                                  .arg(got.x())
                                                  .arg(got.y())
                                                  .arg(got.width())
                                                  .arg(got.height())));
    }
  }

  // An arc ends exactly where the data says, so that the next command starts there.
  void arcEndsAtItsEndPoint() {
    const QPainterPath path = parseSvgPath(u"M5.6 3.5a2 2 0 0 1-2.1 2.1l1 0");
    QCOMPARE(path.elementAt(path.elementCount() - 2).x, 3.5);
    QCOMPARE(path.elementAt(path.elementCount() - 2).y, 5.6);
    QCOMPARE(path.currentPosition(), QPointF(4.5, 5.6));
  }

  void drawsStrokesInTheColourAtTheSize() {
    // A horizontal line through the middle, 4 units wide, red, at 22 px and at twice that.
    for (int pixels : {22, 44}) {
      const QImage image = request(QStringLiteral("%1/ff0000/4/stroke/M4 12h16").arg(pixels));
      QCOMPARE(image.size(), QSize(pixels, pixels));
      const QColor middle = image.pixelColor(pixels / 2, pixels / 2);
      QCOMPARE(middle.red(), 255);
      QCOMPARE(middle.alpha(), 255);
      QCOMPARE(image.pixelColor(pixels / 2, pixels / 6).alpha(), 0);
      QCOMPARE(image.pixelColor(0, pixels / 2).alpha(), 0);  // left of the line's rounded start
    }
    // A colour with its own alpha keeps it.
    const QImage faint = request(QStringLiteral("24/80ffffff/4/stroke/M0 12h24"));
    QVERIFY(qAbs(faint.pixelColor(12, 12).alpha() - 128) <= 1);
  }

  void fillsOddEven() {
    // A square with a hole: filled around the hole, empty inside it.
    const QImage image = request(QStringLiteral("24/00ff00/1/fill/M2 2h20v20h-20zM8 8h8v8h-8z"));
    QCOMPARE(image.pixel(4, 4), qRgb(0, 255, 0));
    QCOMPARE(image.pixelColor(12, 12).alpha(), 0);
    // An open line has nothing to fill.
    const QImage line = request(QStringLiteral("24/00ff00/1/fill/M4 12h16"));
    QVERIFY(!line.isNull());
    for (int y = 0; y < line.height(); ++y)
      for (int x = 0; x < line.width(); ++x) QCOMPARE(line.pixelColor(x, y).alpha(), 0);
  }

  void refusesIdsNotOfItsForm_data() {
    QTest::addColumn<QString>("id");
    QTest::newRow("too few parts") << QStringLiteral("22/ff0000/2/M4 12h16");
    QTest::newRow("no size") << QStringLiteral("x/ff0000/2/stroke/M4 12h16");
    QTest::newRow("zero size") << QStringLiteral("0/ff0000/2/stroke/M4 12h16");
    QTest::newRow("huge size") << QStringLiteral("100000/ff0000/2/stroke/M4 12h16");
    QTest::newRow("no colour") << QStringLiteral("22/zz/2/stroke/M4 12h16");
    QTest::newRow("negative width") << QStringLiteral("22/ff0000/-1/stroke/M4 12h16");
    QTest::newRow("unknown mode") << QStringLiteral("22/ff0000/2/dash/M4 12h16");
  }
  void refusesIdsNotOfItsForm() {
    QFETCH(QString, id);
    QVERIFY(request(id).isNull());
  }

  // The same id a second time is the picture kept from the first.
  void keepsWhatItDrew() {
    IconProvider provider;
    QSize size;
    const QImage first = provider.requestImage(QStringLiteral("30/123456/1.8/stroke/M4 4L20 20"), &size, {});
    const QImage second = provider.requestImage(QStringLiteral("30/123456/1.8/stroke/M4 4L20 20"), &size, {});
    QCOMPARE(second.cacheKey(), first.cacheKey());
  }
};

QTEST_GUILESS_MAIN(IconProviderTest)

#include "icon_provider_test.moc"
