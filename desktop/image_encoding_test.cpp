// What a picture carries once it is encoded for sending: its pixels, upright, and nothing else of the file it
// came from.

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QtTest>
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "desktop/image_encoding.h"
#include "desktop/testing/telltale_pictures.h"

using testing::TelltalePicture;
using testing::telltalePictures;
namespace enc = quorl::desktop;

namespace {

// Decoded as it stands: a sent picture must be upright in its pixels, whatever tag a reader would apply.
QImage asStored(const QByteArray& jpeg) {
  QBuffer buffer;
  buffer.setData(jpeg);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "JPEG");
  reader.setAutoTransform(false);
  return reader.read();
}

bool red(QColor c) { return c.red() > 180 && c.blue() < 90; }
bool blue(QColor c) { return c.blue() > 180 && c.red() < 90; }

// Where the marker block shows: red in its corner, blue in the other top corner.
QString markerWrong(const QImage& image, bool atTopRight) {
  if (image.isNull()) return QStringLiteral("does not decode");
  const int y = image.height() / 8;
  const QColor left = image.pixelColor(image.width() / 8, y);
  const QColor right = image.pixelColor(image.width() - 1 - image.width() / 8, y);
  const bool ok = atTopRight ? blue(left) && red(right) : red(left) && blue(right);
  return ok ? QString() : QStringLiteral("top corners %1 and %2").arg(left.name(), right.name());
}

}  // namespace

class ImageEncodingTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Every picture that leaves (the photo, its preview, a thumbnail, the avatar), from a PNG with text chunks
  // and a profile and from a JPEG with a comment, a GPS position and an orientation tag: none of the file's
  // telltales in the bytes, which are all in the file itself; the size and the marker as a person sees the file.
  void onlyThePixelsLeave() {
    struct Output {
      const char* name;
      std::function<QByteArray(const QByteArray& source)> encode;
      std::function<QSize(QSize shown)> size;
    };
    const QList<Output> outputs = {
        {"photo", [](const QByteArray& s) { return enc::prepareImage(s).value_or(enc::SentImage{}).jpeg; },
         [](QSize shown) { return shown; }},
        {"preview", [](const QByteArray& s) { return enc::prepareImage(s).value_or(enc::SentImage{}).preview; },
         [](QSize shown) { return shown; }},
        {"thumbnail",
         [](const QByteArray& s) { return enc::makeThumbnail(enc::readFitted(s, enc::kMaxImageSide), 32, 4096); },
         [](QSize shown) { return shown.scaled(32, 32, Qt::KeepAspectRatio); }},
        // The whole picture's largest square, from its top.
        {"avatar",
         [](const QByteArray& s) { return enc::avatarJpeg(enc::readFitted(s, enc::kMaxImageSide), 0, 0, 1, 1); },
         [](QSize) { return QSize(enc::kAvatarSide, enc::kAvatarSide); }},
    };
    QStringList faults;
    for (const TelltalePicture& source : telltalePictures()) {
      QCOMPARE(source.shownBySource().size(), source.telltales.size());
      for (const Output& output : outputs) {
        const QString where = QStringLiteral("%1 of %2").arg(output.name, source.name);
        const QByteArray sent = output.encode(source.bytes);
        if (sent.isEmpty()) {
          faults << where + QStringLiteral(": nothing");
          continue;
        }
        const QStringList leaks = source.leaksIn(sent);
        if (!leaks.isEmpty()) faults << where + QStringLiteral(" carries: ") + leaks.join(QStringLiteral(" | "));
        const QImage image = asStored(sent);
        if (!image.textKeys().isEmpty() || image.colorSpace().isValid()) {
          faults << where + QStringLiteral(": texts %1, profile %2")
                                .arg(image.textKeys().join(QLatin1Char(',')), image.colorSpace().description());
        }
        if (image.size() != output.size(source.shownSize)) {
          faults << where + QStringLiteral(": %1 x %2").arg(image.width()).arg(image.height());
        } else if (const QString wrong = markerWrong(image, source.markerAtTopRight); !wrong.isEmpty()) {
          faults << where + QStringLiteral(": ") + wrong;
        }
      }
    }
    for (const QString& fault : faults) qWarning().noquote() << fault;
    QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("%1 faults, listed above").arg(faults.size())));
  }

  // The profile stays behind but its colours do not: a picture in a wide-gamut space comes out in sRGB, looking
  // as it did, whatever its pixel format and whether it had transparency to flatten.
  void coloursOutliveTheProfile_data() {
    QTest::addColumn<QImage::Format>("format");
    QTest::newRow("rgb") << QImage::Format_RGB32;
    QTest::newRow("with alpha") << QImage::Format_ARGB32;
    QTest::newRow("palette") << QImage::Format_Indexed8;
    QTest::newRow("24-bit") << QImage::Format_RGB888;
  }
  void coloursOutliveTheProfile() {
    QFETCH(QImage::Format, format);
    const QColor colour(200, 100, 50);
    QImage image(48, 32, QImage::Format_RGB32);
    image.fill(colour);
    image = image.convertToFormat(format);
    image.setColorSpace(QColorSpace(QColorSpace::AdobeRgb));
    const QColor expected =
        QColorSpace(QColorSpace::AdobeRgb).transformationToColorSpace(QColorSpace::SRgb).map(colour);
    QVERIFY(expected.red() - colour.red() > 10);  // the two spaces differ enough to tell
    const QColor got = asStored(enc::encodeJpeg(image, 90)).pixelColor(24, 16);
    const int off = std::max({std::abs(got.red() - expected.red()), std::abs(got.green() - expected.green()),
                              std::abs(got.blue() - expected.blue())});
    QVERIFY2(off <= 4, qPrintable(got.name() + QStringLiteral(" for ") + expected.name()));
  }
};

QTEST_GUILESS_MAIN(ImageEncodingTest)
#include "image_encoding_test.moc"
