#include "desktop/image_encoding.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "desktop/secrets.h"

namespace quorl::desktop {

namespace {
constexpr int kQualities[] = {80, 70, 60, 50, 40, 30};
constexpr int kSmallestSide = 32;
constexpr int kLastShrinkingSide = 42;

// Halves away from zero, as std::lround.
int nearest(double v) { return static_cast<int>(std::lround(v)); }
}  // namespace

QImage opaqueRgb(const QImage& image) {
  if (!image.hasAlphaChannel()) return image.convertToFormat(QImage::Format_RGB888);
  QImage out(image.size(), QImage::Format_RGB888);
  out.fill(Qt::white);
  QPainter painter(&out);
  painter.drawImage(0, 0, image);
  painter.end();
  // Painting copies the values as they are: they still mean colours in the picture's own space.
  out.setColorSpace(image.colorSpace());
  return out;
}

QByteArray encodeJpeg(const QImage& image, int quality) {
  QImage pixels = image;
  // The profile is about to stay behind: its colours are carried over into the space a picture without
  // one is shown in.
  const QColorSpace space = pixels.colorSpace();
  if (space.isValid() && space != QColorSpace(QColorSpace::SRgb)) pixels.convertToColorSpace(QColorSpace::SRgb);
  // The bare view below has no palette to look colours up in: such a picture is encoded from its colours.
  if (pixels.hasAlphaChannel() || pixels.colorCount() > 0) pixels = opaqueRgb(pixels);
  // Only the pixels leave. A decoded picture keeps what its file said about itself (text entries such as an
  // author or the place it was taken, the colour profile with its own description, the resolution), and the
  // JPEG writer writes all of it out again; a view of the same pixels has none of it, and costs no copy.
  const QImage bare(pixels.constBits(), pixels.width(), pixels.height(), pixels.bytesPerLine(), pixels.format());
  QByteArray out;
  QBuffer buffer(&out);
  if (!buffer.open(QIODevice::WriteOnly) || !bare.save(&buffer, "JPEG", quality)) {
    wipe(out);
    return {};
  }
  return out;
}

QByteArray makeThumbnail(const QImage& image, int maxSide, int maxBytes) {
  if (maxSide < kSmallestSide || image.isNull()) return {};
  for (int side = maxSide;; side = side * 3 / 4) {
    const QImage scaled = image.width() > side || image.height() > side
                              ? image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                              : image;
    for (int quality : kQualities) {
      QByteArray jpeg = encodeJpeg(scaled, quality);
      if (!jpeg.isEmpty() && jpeg.size() <= maxBytes) return jpeg;
      wipe(jpeg);
    }
    if (side <= kLastShrinkingSide) break;
  }
  return {};
}

QImage readFitted(const QByteArray& bytes, int maxSide) {
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer);
  // Turned upright here: the orientation tag stays behind with the rest of the file's own data, and a picture
  // sent without it would show on its side.
  reader.setAutoTransform(true);
  return readFitted(reader, maxSide);
}

QImage readFitted(QImageReader& reader, int maxSide) {
  const QSize size = reader.size();
  if (size.isValid() && (size.width() > maxSide || size.height() > maxSide)) {
    reader.setScaledSize(size.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
  }
  QImage image = reader.read();
  // A reader that knows no size ahead decodes at full size: fit it now.
  if (!image.isNull() && (image.width() > maxSide || image.height() > maxSide)) {
    image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  return image;
}

std::optional<SentImage> prepareImage(const QByteArray& bytes) {
  const QImage image = readFitted(bytes, kMaxImageSide);
  if (image.isNull()) return std::nullopt;
  SentImage sent;
  sent.size = image.size();
  sent.jpeg = encodeJpeg(opaqueRgb(image), kImageQuality);
  if (sent.jpeg.isEmpty()) return std::nullopt;
  sent.preview = makeThumbnail(image, kPreviewSide, kMaxPreviewBytes);
  return sent;
}

QRect avatarSquare(QSize size, double x, double y, double w, double h) {
  if (!(w > 0) || !(h > 0) || size.isEmpty()) return {};
  const int width = size.width(), height = size.height();
  const int side = std::max(1, std::min({width, height, nearest(std::min(width * w, height * h))}));
  const int left = std::max(0, std::min(width - side, nearest(width * x)));
  const int top = std::max(0, std::min(height - side, nearest(height * y)));
  return QRect(left, top, side, side);
}

QByteArray avatarJpeg(const QImage& image, double x, double y, double w, double h) {
  const QRect square = avatarSquare(image.size(), x, y, w, h);
  if (square.isNull()) return {};
  const QImage picture =
      opaqueRgb(image.copy(square).scaled(kAvatarSide, kAvatarSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  return makeThumbnail(picture, kAvatarSide, kMaxAvatarBytes);
}

}  // namespace quorl::desktop
