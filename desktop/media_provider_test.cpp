// The image provider: URL parsing, scaling and the avatar circle; the controller's picture fetches and
// avatar versions.

#include <QBuffer>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

#include "desktop/list_models.h"
#include "desktop/media_provider.h"
#include "desktop/testing/test_support.h"

using namespace testing;

namespace {

// A picture whose parts left of x, or outside the rows [top, bottom), are green and the rest red.
QByteArray png(int w, int h, int greenLeft = 0, int top = 0, int bottom = -1) {
  QImage img(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool green = x < greenLeft || y < top || (bottom >= 0 && y >= bottom);
      img.setPixel(x, y, green ? qRgb(0, 255, 0) : qRgb(255, 0, 0));
    }
  }
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "PNG");
  return out;
}

std::unique_ptr<MediaResponse> delivered(const QByteArray& bytes, QSize size, bool circle) {
  auto r = std::make_unique<MediaResponse>();
  QSignalSpy finished(r.get(), &QQuickImageResponse::finished);
  r->deliver(bytes, size, circle);
  [&] { QCOMPARE(finished.count(), 1); }();
  return r;
}

bool isRed(QRgb p) { return qRed(p) > 200 && qGreen(p) < 60 && qAlpha(p) == 255; }

// Runs one request through the provider and waits for its answer.
std::unique_ptr<QQuickImageResponse> request(MediaProvider& provider, const QString& id, QSize size = {}) {
  std::unique_ptr<QQuickImageResponse> r(provider.requestImageResponse(id, size));
  auto* media = static_cast<MediaResponse*>(r.get());
  QSignalSpy finished(r.get(), &QQuickImageResponse::finished);
  const bool answered = !media->image().isNull() || !media->errorString().isEmpty();
  if (!answered) finished.wait(5000);
  return r;
}

}  // namespace

class MediaTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void avatarIsScaledToCoverThenCut() {
    auto r = delivered(png(300, 200, 50), QSize(96, 96), true);  // 144 x 96, square from x = 24
    const QImage& img = r->image();
    QCOMPARE(img.size(), QSize(96, 96));
    QCOMPARE(img.format(), QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(qAlpha(img.pixel(0, 0)), 0);  // outside the circle
    QVERIFY(isRed(img.pixel(48, 48)));
    QVERIFY(isRed(img.pixel(6, 48)));  // the green strip was cut away
  }

  void smallAvatarIsNotEnlarged() {
    auto r = delivered(png(50, 80, 0, 15, 65), QSize(96, 96), true);  // square from y = 15
    QCOMPARE(r->image().size(), QSize(50, 50));
    QVERIFY(isRed(r->image().pixel(25, 2)));
    QVERIFY(isRed(r->image().pixel(25, 47)));
  }

  void picturesFitInside_data() {
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QSize>("requested");
    QTest::addColumn<QSize>("result");
    QTest::newRow("wide") << QSize(1280, 480) << QSize(640, 640) << QSize(640, 240);
    QTest::newRow("small enough") << QSize(600, 400) << QSize(640, 640) << QSize(600, 400);
    QTest::newRow("no requested size") << QSize(300, 200) << QSize(-1, -1) << QSize(300, 200);
    QTest::newRow("one side unset") << QSize(300, 200) << QSize(96, 0) << QSize(300, 200);
  }
  void picturesFitInside() {
    QFETCH(QSize, source);
    QFETCH(QSize, requested);
    QFETCH(QSize, result);
    auto r = delivered(png(source.width(), source.height()), requested, false);
    QCOMPARE(r->image().size(), result);
    QCOMPARE(r->errorString(), QString());
  }

  void failures() {
    QCOMPARE(delivered(QByteArray(), QSize(10, 10), false)->errorString(), QString("no image"));
    QCOMPARE(delivered(QByteArray("not a picture"), QSize(10, 10), true)->errorString(),
             QString("cannot decode image"));
  }

  void requestIdsAreSplitAtEverySlash() {
    QObject controller;
    QString kind;
    QStringList args;
    MediaProvider provider(&controller,
                           [&](const QString& k, const QStringList& a, std::function<void(QByteArray)> done) {
                             kind = k;
                             args = a;
                             done(png(4, 4));
                           });
    auto r = request(provider, "avatar/alice//3", QSize(2, 2));
    QCOMPARE(kind, QString("avatar"));
    QCOMPARE(args, (QStringList{"alice", "", "3"}));
    QCOMPARE(static_cast<MediaResponse*>(r.get())->image().size(), QSize(2, 2));

    kind.clear();
    r = request(provider, "/avatar/alice");  // the first piece is empty: no fetch
    QCOMPARE(kind, QString());
    QCOMPARE(r->errorString(), QString("no image"));
  }

  void controllerGoneMeansNoImage() {
    auto controller = std::make_unique<QObject>();
    bool fetched = false;
    MediaProvider provider(controller.get(),
                           [&](const QString&, const QStringList&, std::function<void(QByteArray)> done) {
                             fetched = true;
                             done(QByteArray());
                           });
    controller.reset();
    auto r = request(provider, "thumb/m1");
    QVERIFY(!fetched);
    QCOMPARE(r->errorString(), QString("no image"));
  }

  void fetchesThroughTheController() {
    ControllerFixture f;
    QByteArray got("unset");
    auto done = [&](QByteArray b) { got = b; };
    f.app->fetchMedia("avatar", {"bob"}, done);  // not on the main page
    QCOMPARE(got, QByteArray());
    QCOMPARE(sentCount(kGetAvatar), size_t(0));

    fc::setReply(kListMessages, ok([] {
                   api::Result r;
                   r.mutable_messages();
                   return r;
                 }()));
    QVERIFY(f.startAt(api::STATE_UNLOCKED));
    f.app->openConversation("bob");
    api::Message image = message("i1", "bob", 1);
    image.mutable_attachment()->set_thumbnail("thumb-bytes");
    api::Event e;
    *e.mutable_message_added()->mutable_message() = image;
    f.emitEvent(e);
    QVERIFY(f.settle());
    f.app->fetchMedia("thumb", {"i1"}, done);
    QCOMPARE(got, QByteArray("thumb-bytes"));
    f.app->fetchMedia("thumb", {"missing"}, done);
    QCOMPARE(got, QByteArray());

    api::Result avatar;
    avatar.mutable_avatar()->set_jpeg("jpeg-bytes");
    fc::queueReply(kGetAvatar, ok(avatar));
    f.app->fetchMedia("avatar", {"carol", "7"}, done);
    QVERIFY(f.settle());
    QCOMPARE(got, QByteArray("jpeg-bytes"));
    QCOMPARE(sent(kGetAvatar).back().get_avatar().username(), std::string("carol"));

    fc::queueReply(kGetAttachment, failure(api::API_NOT_FOUND, "x"));
    got = "unset";
    f.app->fetchMedia("att", {"i1"}, done);
    QVERIFY(f.settle());
    QCOMPARE(got, QByteArray());
    f.app->fetchMedia("other", {"i1"}, done);
    QCOMPARE(got, QByteArray());
  }

  void avatarVersions() {
    ControllerFixture f;
    QVERIFY(f.startAt(api::STATE_UNLOCKED));
    QSignalSpy profile(f.app.get(), &AppController::profileChanged);
    QSignalSpy conv(f.app.get(), &AppController::currentConvChanged);
    api::Event e;
    e.mutable_profile_updated()->set_username("dave");
    f.emitEvent(e);  // version 0 for someone unknown: nothing to note
    e.mutable_profile_updated()->set_username("bob");
    e.mutable_profile_updated()->set_avatar_version(3);
    f.emitEvent(e);
    f.emitEvent(e);
    QVERIFY(f.settle());
    QCOMPARE(profile.count(), 1);
    QCOMPARE(f.app->avatarVersion("bob"), quint64(3));
    QCOMPARE(f.app->avatarRevision(), 1);

    f.app->openConversation("bob");
    QCOMPARE(f.app->currentAvatarVersion(), quint64(3));
    conv.clear();
    e.mutable_profile_updated()->set_avatar_version(4);
    f.emitEvent(e);
    e.mutable_profile_updated()->set_username("alice");  // the own account
    e.mutable_profile_updated()->set_avatar_version(9);
    f.emitEvent(e);
    QVERIFY(f.settle());
    QCOMPARE(conv.count(), 1);
    QCOMPARE(f.app->myAvatarVersion(), quint64(9));
    QCOMPARE(f.app->avatarVersion("alice"), quint64(9));

    f.app->lock();  // leaving the main page forgets them
    QCOMPARE(f.app->myAvatarVersion(), quint64(0));
    QCOMPARE(f.app->avatarVersion("bob"), quint64(0));
  }
};

QTEST_MAIN(MediaTest)
#include "media_provider_test.moc"
