#pragma once
// Picture files that tell more than their pixels, for the tests of what leaves the program as a picture. Each
// is written here byte by byte around a plain picture, so that what it carries does not depend on what Qt's
// own writers put in a file:
//   - a PNG with a plain (tEXt), a compressed (zTXt) and an international (iTXt) text chunk, an author and the
//     place it was taken, and a colour profile with its own description;
//   - a JPEG with a comment (COM) giving a home address, an EXIF block (APP1) with a GPS position and an
//     orientation tag that turns it a quarter, and the same colour profile.
// Each comes with its telltales, the size it shows at, and where a red marker block shows in it.
//
//   for (const TelltalePicture& source : telltalePictures()) {
//     const QStringList leaks = source.leaksIn(sent);  // the telltales found in the sent bytes
//   }

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QColorSpace>
#include <QImage>
#include <QImageReader>
#include <QList>
#include <QPainter>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QtEndian>
#include <algorithm>

namespace testing {

struct TelltalePicture {
  const char* name;  // a file name fit for it
  QByteArray bytes;
  QList<QByteArray> telltales;
  QSize shownSize;        // upright, as a person sees it
  bool markerAtTopRight;  // else at the top left, once upright

  // The telltales in `bytes` as they stand or as UTF-16 in either byte order (a colour profile's texts can be).
  QStringList leaksIn(const QByteArray& bytes) const {
    QStringList found;
    for (const QByteArray& telltale : telltales) {
      const QString text = QString::fromLatin1(telltale);
      QByteArray big, little;
      for (QChar c : text) {
        big.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xff));
        little.append(char(c.unicode() & 0xff)).append(char(c.unicode() >> 8));
      }
      if (!bytes.contains(telltale) && !bytes.contains(big) && !bytes.contains(little)) continue;
      const bool printable = std::all_of(telltale.begin(), telltale.end(), [](char c) { return c >= ' ' && c < 127; });
      found << (printable ? text : QString::fromLatin1(telltale.toHex(' ')));
    }
    return found;
  }

  // The control: the telltales that the file holds as its bytes stand, or once a reader has decoded it (the
  // compressed ones); all of them, else the file does not carry what it is meant to.
  QStringList shownBySource() const {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QImage image = reader.read();
    QByteArray decoded;
    for (const QString& key : image.textKeys()) decoded += key.toUtf8() + ": " + image.text(key).toUtf8() + '\n';
    decoded += image.colorSpace().description().toUtf8();
    return leaksIn(bytes + '\n' + decoded);
  }
};

namespace telltale_detail {

inline QByteArray be32(quint32 v) {
  QByteArray out(4, '\0');
  qToBigEndian(v, out.data());
  return out;
}
inline QByteArray be16(quint16 v) {
  QByteArray out(2, '\0');
  qToBigEndian(v, out.data());
  return out;
}

// PNG's CRC-32 (ISO 3309), bit by bit.
inline quint32 crc32(const QByteArray& bytes) {
  quint32 crc = 0xffffffffu;
  for (char ch : bytes) {
    crc ^= static_cast<uchar>(ch);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline QByteArray pngChunk(const char* type, const QByteArray& data) {
  const QByteArray typed = QByteArray(type) + data;
  return be32(static_cast<quint32>(data.size())) + typed + be32(crc32(typed));
}

// 60 x 40 pixels, blue with a red 20 x 20 block at the top left, described by a wide-gamut profile that names
// the camera it came from.
inline QImage markedPicture(const QString& profileName) {
  QImage image(60, 40, QImage::Format_RGB32);
  image.fill(QColor(0, 0, 255));
  QPainter painter(&image);
  painter.fillRect(0, 0, 20, 20, QColor(255, 0, 0));
  painter.end();
  QColorSpace space(QColorSpace::DisplayP3);
  space.setDescription(profileName);
  image.setColorSpace(space);
  return image;
}

inline QByteArray encoded(const QImage& image, const char* format) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return out;
}

// A TIFF structure (big-endian) with IFD0 holding the orientation and a pointer to a GPS IFD with latitude
// 48 51' 30.24" N and longitude 2 17' 40.20" E.
inline QByteArray exif(quint16 orientation, QByteArray& latitude, QByteArray& longitude) {
  auto entry = [](quint16 tag, quint16 type, quint32 count, const QByteArray& value) {
    return be16(tag) + be16(type) + be32(count) + value.leftJustified(4, '\0');
  };
  auto rationals = [](std::initializer_list<std::pair<quint32, quint32>> values) {
    QByteArray out;
    for (auto [num, den] : values) out += be32(num) + be32(den);
    return out;
  };
  constexpr quint16 kShort = 3, kLong = 4, kAscii = 2, kRational = 5;
  latitude = rationals({{48, 1}, {51, 1}, {3024, 100}});
  longitude = rationals({{2, 1}, {17, 1}, {4020, 100}});
  const quint32 gpsIfd = 8 + 2 + 2 * 12 + 4;
  const quint32 latitudeAt = gpsIfd + 2 + 4 * 12 + 4;
  const quint32 longitudeAt = latitudeAt + 24;
  QByteArray tiff = QByteArray("MM") + be16(42) + be32(8);
  tiff += be16(2) + entry(0x0112, kShort, 1, be16(orientation)) + entry(0x8825, kLong, 1, be32(gpsIfd)) + be32(0);
  tiff += be16(4) + entry(0x0001, kAscii, 2, QByteArray("N", 2)) + entry(0x0002, kRational, 3, be32(latitudeAt)) +
          entry(0x0003, kAscii, 2, QByteArray("E", 2)) + entry(0x0004, kRational, 3, be32(longitudeAt)) + be32(0);
  return QByteArray("Exif\0\0", 6) + tiff + latitude + longitude;
}

inline QByteArray jpegSegment(quint8 marker, const QByteArray& data) {
  return QByteArray(1, '\xff') + char(marker) + be16(static_cast<quint16>(data.size() + 2)) + data;
}

}  // namespace telltale_detail

inline QList<TelltalePicture> telltalePictures() {
  using namespace telltale_detail;
  const QByteArray profile = "Jane's pocket camera";

  TelltalePicture png{
      "place.png", {}, {"Jane Roe", "taken at 48.8584N 2.2945E", "Tante Mia", profile}, QSize(60, 40), false};
  {
    const QByteArray plain = encoded(markedPicture(QString::fromLatin1(profile)), "PNG");
    constexpr int kAfterHeader = 8 + 4 + 4 + 13 + 4;  // signature, IHDR
    const QByteArray chunks =
        pngChunk("tEXt", QByteArray("Author") + '\0' + "Jane Roe") +
        pngChunk("zTXt", QByteArray("Comment") + '\0' + '\0' + qCompress("taken at 48.8584N 2.2945E").mid(4)) +
        pngChunk("iTXt", QByteArray("Title") + '\0' + '\0' + '\0' + "fr" + '\0' + '\0' +
                             QString::fromUtf8("Dimanche chez Tante Mia, à Paris").toUtf8());
    png.bytes = plain.left(kAfterHeader) + chunks + plain.mid(kAfterHeader);
  }

  // Orientation 6: the stored picture turns a quarter clockwise to be shown, so it shows 40 x 60 with the
  // marker at the top right.
  TelltalePicture jpeg{"home.jpg", {}, {"home address 12 Rue Cler, Paris", profile}, QSize(40, 60), true};
  {
    QByteArray latitude, longitude;
    const QByteArray app1 = jpegSegment(0xe1, exif(6, latitude, longitude));
    const QByteArray comment = jpegSegment(0xfe, "home address 12 Rue Cler, Paris");
    const QByteArray plain = encoded(markedPicture(QString::fromLatin1(profile)), "JPEG");
    // After the start of image and the JFIF segment, where a camera puts its own.
    const int afterJfif = 2 + 2 + qFromBigEndian<quint16>(plain.constData() + 4);
    jpeg.bytes = plain.left(afterJfif) + app1 + comment + plain.mid(afterJfif);
    jpeg.telltales << QByteArray("Exif\0\0", 6) << latitude << longitude;
  }
  return {png, jpeg};
}

}  // namespace testing
