#include "desktop/icon_provider.h"

#include <QColor>
#include <QMutexLocker>
#include <QPainter>
#include <QStringList>
#include <QSvgRenderer>
#include <QUrl>
#include <cmath>

namespace {

// One path on the 24 x 24 view box as an SVG document: filled by the odd-even rule, or stroked with round
// caps and joins. The path data is escaped, so that it stays one attribute whatever it holds.
QByteArray iconDocument(const QString& pathData, const QColor& color, double strokeWidth, bool filled) {
  const QString colour = color.name(QColor::HexRgb);
  const QString opacity = QString::number(color.alphaF());
  const QString paint =
      filled ? QStringLiteral("fill=\"%1\" fill-opacity=\"%2\" fill-rule=\"evenodd\" stroke=\"none\"").arg(colour, opacity)
             : QStringLiteral("fill=\"none\" stroke=\"%1\" stroke-opacity=\"%2\" stroke-width=\"%3\" "
                              "stroke-linecap=\"round\" stroke-linejoin=\"round\"")
                   .arg(colour, opacity, QString::number(strokeWidth));
  return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path d=\"%1\" %2/></svg>")
      .arg(pathData.toHtmlEscaped(), paint)
      .toUtf8();
}

}  // namespace

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  Q_UNUSED(requestedSize);
  {
    QMutexLocker lock(&mutex_);
    if (const QImage* kept = drawn_.object(id)) {
      if (size) *size = kept->size();
      return *kept;
    }
  }
  const QStringList parts = id.split(QLatin1Char('/'));
  if (parts.size() != 5) return {};
  auto part = [&parts](int i) { return QUrl::fromPercentEncoding(parts[i].toUtf8()); };
  bool pixelsOk = false, widthOk = false;
  const int pixels = part(0).toInt(&pixelsOk);
  const QColor color(QLatin1Char('#') + part(1));
  const double strokeWidth = part(2).toDouble(&widthOk);
  const QString mode = part(3);
  const bool filled = mode == QLatin1String("fill");
  if (!pixelsOk || pixels < 1 || pixels > kMaxPixels || !color.isValid() || !widthOk || !std::isfinite(strokeWidth) ||
      strokeWidth < 0 || (!filled && mode != QLatin1String("stroke")))
    return {};

  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (filled || strokeWidth > 0) {
    QSvgRenderer icon(iconDocument(part(4), color, strokeWidth, filled));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    icon.render(&painter, QRectF(0, 0, pixels, pixels));
  }
  if (size) *size = image.size();
  QMutexLocker lock(&mutex_);
  drawn_.insert(id, new QImage(image));
  return image;
}
