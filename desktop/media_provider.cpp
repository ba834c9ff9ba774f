#include "desktop/media_provider.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QQuickTextureFactory>

#include "desktop/secrets.h"

QQuickTextureFactory* MediaResponse::textureFactory() const {
  return QQuickTextureFactory::textureFactoryForImage(image_);
}

void MediaResponse::deliver(const QByteArray& bytes, const QSize& requestedSize, bool circle) {
  if (bytes.isEmpty()) {
    error_ = QStringLiteral("no image");
  } else {
    // A zero dimension would scale the picture away to nothing: only a size with both sides set limits.
    const bool validSize = requestedSize.width() > 0 && requestedSize.height() > 0;
    const Qt::AspectRatioMode mode = circle ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // A picture larger than asked for is scaled while it is decoded, never held at full size.
    const QSize stored = reader.size();
    if (validSize && stored.isValid() &&
        (stored.width() > requestedSize.width() || stored.height() > requestedSize.height())) {
      reader.setScaledSize(stored.scaled(requestedSize, mode));
    }
    QImage img = reader.read();
    if (img.isNull()) {
      error_ = QStringLiteral("cannot decode image");
    } else {
      if (validSize && (img.width() > requestedSize.width() || img.height() > requestedSize.height()) &&
          img.size() != stored.scaled(requestedSize, mode)) {
        img = img.scaled(requestedSize, mode, Qt::SmoothTransformation);
      }
      if (circle) {
        const int s = qMin(img.width(), img.height());
        const QImage square = img.copy((img.width() - s) / 2, (img.height() - s) / 2, s, s);
        QImage out(s, s, QImage::Format_ARGB32_Premultiplied);
        out.fill(Qt::transparent);
        QPainter painter(&out);
        painter.setRenderHint(QPainter::Antialiasing, true);
        QPainterPath clip;
        clip.addEllipse(QRectF(0, 0, s, s));
        painter.setClipPath(clip);
        painter.drawImage(0, 0, square);
        painter.end();
        img = out;
      }
      image_ = img;
    }
  }
  Q_EMIT finished();
}

MediaProvider::MediaProvider(QObject* controller, MediaFetch fetch)
    : controller_(controller), fetch_(std::move(fetch)) {}

QQuickImageResponse* MediaProvider::requestImageResponse(const QString& id, const QSize& requestedSize) {
  auto* response = new MediaResponse;
  QPointer<MediaResponse> guarded(response);
  const QStringList pieces = id.split(QLatin1Char('/'), Qt::KeepEmptyParts);
  const QString kind = pieces.value(0);
  QObject* controller = controller_.data();
  if (controller && !kind.isEmpty()) {
    const bool circle = kind == QLatin1String("avatar");
    const QStringList args = pieces.mid(1);
    MediaFetch fetch = fetch_;
    QMetaObject::invokeMethod(
        controller,
        [fetch, kind, args, guarded, requestedSize, circle] {
          fetch(kind, args, [guarded, requestedSize, circle](QByteArray bytes) {
            if (guarded) guarded->deliver(bytes, requestedSize, circle);
            quorl::desktop::wipe(bytes);
          });
        },
        Qt::QueuedConnection);
  } else {
    response->deliver(QByteArray(), requestedSize, false);
  }
  return response;
}
