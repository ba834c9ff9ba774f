// The icon provider: every form of SVG path data the icon set uses, data that stops making sense or tries to
// leave its attribute, and the images drawn: size, colour, stroke against fill, and ids it refuses.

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

  // The box around the painted pixels, in view-box units; empty when nothing is painted.
  static QRectF paintedBounds(const QImage& image, double pixelsPerUnit) {
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (qAlpha(image.pixel(x, y)) < 64) continue;
        left = std::min(left, x);
        right = std::max(right, x + 1);
        top = std::min(top, y);
        bottom = std::max(bottom, y + 1);
      }
    }
    if (right < 0) return {};
    return QRectF(QPointF(left, top) / pixelsPerUnit, QPointF(right, bottom) / pixelsPerUnit);
  }

 private Q_SLOTS:
  void drawsPathData_data() {
    QTest::addColumn<QString>("data");
    QTest::addColumn<QRectF>("bounds");
    // A circle as the icon set writes one: two half arcs.
    QTest::newRow("circle") << QStringLiteral("M3 12 a9 9 0 1 0 18 0 a9 9 0 1 0 -18 0 ") << QRectF(3, 3, 18, 18);
    QTest::newRow("lines, relative and implicit") << QStringLiteral("M4 6.5h16M4 12h16M4 17.5h16")
                                                  << QRectF(4, 6.5, 16, 11);
    QTest::newRow("pairs after a move are lines") << QStringLiteral("M1 1 5 1 5 5z") << QRectF(1, 1, 4, 4);
    QTest::newRow("compact numbers and flags") << QStringLiteral("M10 10a2 2 0 0 1-2 2") << QRectF(8, 10, 2, 2);
    QTest::newRow("one number after another without blanks")
        << QStringLiteral("M1.5.5l4 2.5-2 1") << QRectF(1.5, 0.5, 4, 3.5);
    QTest::newRow("vertical relative") << QStringLiteral("M12 18v3") << QRectF(12, 18, 0, 3);
    QTest::newRow("cubic with its smooth form")
        << QStringLiteral("M2 12C2 22 12 22 12 12S22 2 22 12") << QRectF(2, 4.5, 20, 15);
    QTest::newRow("quadratic with its smooth form") << QStringLiteral("M2 12Q7 22 12 12T22 12") << QRectF(2, 7, 20, 10);
    QTest::newRow("too small radii grow to reach") << QStringLiteral("M2 12A1 1 0 0 1 12 12") << QRectF(2, 7, 10, 5);
    QTest::newRow("an exponent") << QStringLiteral("M1e1 12L2E+1 12") << QRectF(10, 12, 10, 0);
    // What comes after a fault is dropped; what came before stays.
    QTest::newRow("a missing number") << QStringLiteral("M4 4L8 8L9") << QRectF(4, 4, 4, 4);
    QTest::newRow("an unknown command") << QStringLiteral("M4 4L8 8X1 1L0 0") << QRectF(4, 4, 4, 4);
    QTest::newRow("numbers before any command") << QStringLiteral("4 4L8 8") << QRectF();
    QTest::newRow("a bad flag") << QStringLiteral("M2 2L4 4A1 1 0 2 0 6 6") << QRectF(2, 2, 2, 2);
    // The data stays path data: it cannot close its attribute and add shapes of its own.
    QTest::newRow("markup in the data")
        << QStringLiteral("M4 4L8 8\"/><rect width=\"24\" height=\"24\"/><path d=\"M0 0") << QRectF(4, 4, 4, 4);
    QTest::newRow("empty") << QString() << QRectF();
    QTest::newRow("only blanks and commas") << QStringLiteral(" , ,") << QRectF();
  }
  void drawsPathData() {
    QFETCH(QString, data);
    QFETCH(QRectF, bounds);
    // Ten pixels a unit, stroked 0.2 units: the painted box is the path's, grown by the half stroke and the
    // edge's anti-aliasing.
    const QString id = QStringLiteral("240/000000/0.2/stroke/") + QString::fromUtf8(QUrl::toPercentEncoding(data));
    const QImage image = request(id);
    QCOMPARE(image.size(), QSize(240, 240));
    const QRectF got = paintedBounds(image, 10);
    if (bounds.isNull()) {
      QVERIFY2(got.isNull(), qPrintable(QStringLiteral("painted %1,%2 %3x%4").arg(got.x()).arg(got.y())
                                            .arg(got.width()).arg(got.height())));
      return;
    }
    for (auto [g, w] : {std::pair{got.left(), bounds.left()}, std::pair{got.top(), bounds.top()},
                        std::pair{got.right(), bounds.right()}, std::pair{got.bottom(), bounds.bottom()}}) {
      QVERIFY2(qAbs(g - w) <= 0.25, qPrintable(QStringLiteral("painted %1,%2 %3x%4")
                                                   .arg(got.x())
                                                   .arg(got.y())
                                                   .arg(got.width())
                                                   .arg(got.height())));
    }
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
