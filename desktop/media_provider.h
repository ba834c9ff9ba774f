#pragma once
// Serves avatars, message thumbnails and attachment images to the screens under image://media/...,
// fetching the bytes through the controller on the main thread.

#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QQuickAsyncImageProvider>
#include <QQuickImageResponse>
#include <QStringList>
#include <functional>

// Fetches the bytes of one picture: (kind, arguments, done). `done` must be called exactly once, on the
// controller's thread, with empty bytes when there is nothing to show. `done` overwrites the bytes it is
// given with zeros once the picture is made.
using MediaFetch =
    std::function<void(const QString& kind, const QStringList& args, std::function<void(QByteArray bytes)> done)>;

class MediaResponse : public QQuickImageResponse {
  Q_OBJECT

 public:
  QQuickTextureFactory* textureFactory() const override;
  QString errorString() const override { return error_; }

  // Decodes, scales (never enlarging) and, for a circle, cuts the centred square through a circular clip;
  // then stores the image or the error and emits finished.
  void deliver(const QByteArray& bytes, const QSize& requestedSize, bool circle);

  const QImage& image() const { return image_; }

 private:
  QImage image_;
  QString error_;
};

class MediaProvider : public QQuickAsyncImageProvider {
 public:
  MediaProvider(QObject* controller, MediaFetch fetch);

  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;

 private:
  QPointer<QObject> controller_;
  MediaFetch fetch_;
};
