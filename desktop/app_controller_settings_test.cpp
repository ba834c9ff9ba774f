// The settings sheet's logic: the account settings, the unlock password change, the own avatar, and the
// picture re-encoding behind it.

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTranslator>
#include <QtTest>

#include "desktop/image_encoding.h"
#include "desktop/testing/test_support.h"

using namespace testing;
using quorl::desktop::avatarSquare;
using quorl::desktop::makeThumbnail;

namespace {

constexpr int kGetSettings = api::Command::kGetSettings;
constexpr int kSetSettings = api::Command::kSetSettings;
constexpr int kChangeUnlockPassword = api::Command::kChangeUnlockPassword;
constexpr int kSetAvatar = api::Command::kSetAvatar;

api::Result settingsResult(bool readReceipts, bool presenceVisible) {
  api::Result r;
  r.mutable_settings()->set_read_receipts(readReceipts);
  r.mutable_settings()->set_presence_visible(presenceVisible);
  return r;
}

api::Result wrongPassword(uint32_t remaining) {
  api::Result r;
  r.set_error(api::API_WRONG_PASSWORD);
  r.set_error_message("vault: wrong password");
  r.mutable_unlock()->set_remaining_attempts(remaining);
  return r;
}

// Pixels that JPEG cannot squeeze: every size shrinks them only so far.
QImage noise(int width, int height) {
  QImage image(width, height, QImage::Format_RGB888);
  auto* rng = QRandomGenerator::global();
  for (int y = 0; y < height; ++y) {
    uchar* line = image.scanLine(y);
    for (int x = 0; x < width * 3; ++x) line[x] = static_cast<uchar>(rng->bounded(256));
  }
  return image;
}

QSize jpegSize(const QByteArray& jpeg) {
  QBuffer buffer;
  buffer.setData(jpeg);
  QImageReader reader(&buffer, "JPEG");
  return reader.size();
}

// A controller on the main page whose settings load answers both on.
struct SettingsFixture : ControllerFixture {
  SettingsFixture() {
    fc::setReply(kGetSettings, ok(settingsResult(true, true)));
    startAt(api::STATE_UNLOCKED);
    app->showSettings();
    settle();
  }
};

}  // namespace

class SettingsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The first check that fails wins; nothing is sent for a refused change.
  void passwordChecksInOrder_data() {
    QTest::addColumn<QString>("oldPw");
    QTest::addColumn<QString>("newPw");
    QTest::addColumn<QString>("confirm");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QString>("error");
    const QString mismatch = "The new passwords do not match";
    const QString tooShort = "The new password must be at least 8 characters";
    QTest::newRow("empty current, all else wrong") << ""
                                                   << "short"
                                                   << "other" << true << "Enter your current unlock password";
    QTest::newRow("7 characters, confirmation differs") << "old"
                                                        << "1234567"
                                                        << "x" << true << tooShort;
    QTest::newRow("8 characters, confirmation differs") << "old"
                                                        << "12345678"
                                                        << "1234567X" << true << mismatch;
    QTest::newRow("blank-padded confirmation") << "old"
                                               << "12345678"
                                               << "12345678 " << false << mismatch;
    QTest::newRow("all fine but busy") << "old"
                                       << "12345678"
                                       << "12345678" << true << "Please wait";
    // Counted in characters, as the core counts them, not in UTF-16 units.
    QTest::newRow("4 emoji are 4 characters")
        << "old" << QString::fromUtf8("😀😀😀😀") << QString::fromUtf8("😀😀😀😀") << false << tooShort;
    QTest::newRow("8 emoji pass") << "old" << QString::fromUtf8("😀😀😀😀😀😀😀😀") << QString::fromUtf8("😀😀😀😀😀😀😀😀") << false
                                  << "";
  }
  void passwordChecksInOrder() {
    QFETCH(QString, oldPw);
    QFETCH(QString, newPw);
    QFETCH(QString, confirm);
    QFETCH(bool, busy);
    QFETCH(QString, error);
    SettingsFixture f;
    if (busy) {
      fc::hold(kSetSettings);
      f.app->setReadReceipts(false);
      QVERIFY(f.app->busy());
    }
    f.app->changeUnlockPassword(oldPw, newPw, confirm);
    QCOMPARE(f.app->settingsError(), error);
    if (error.isEmpty()) QVERIFY(fc::waitRecorded(kChangeUnlockPassword, 1, 5s));
    QCOMPARE(sentCount(kChangeUnlockPassword), size_t(error.isEmpty() ? 1 : 0));
    if (error.isEmpty()) {
      auto cmd = sent(kChangeUnlockPassword).front();
      QCOMPARE(QString::fromStdString(cmd.change_unlock_password().old_password()), oldPw);
      QCOMPARE(QString::fromStdString(cmd.change_unlock_password().new_password()), newPw);
    }
    fc::release(kSetSettings);
    QVERIFY(f.settle());
  }

  // The attempts left come in the plural forms of the English catalogue the program ships; the last one says
  // what one more wrong password does.
  void wrongPasswordShowsTheAttemptsLeft() {
    QTranslator english;
    QVERIFY(english.load(":/shipped-i18n/quorl_en.qm"));
    QCoreApplication::installTranslator(&english);
    SettingsFixture f;
    fc::queueReply(kChangeUnlockPassword, ok(wrongPassword(2)));
    fc::queueReply(kChangeUnlockPassword, ok(wrongPassword(1)));
    f.app->changeUnlockPassword("guess", "12345678", "12345678");
    QVERIFY(f.settle());
    QCOMPARE(f.app->settingsError(), QString("Wrong password, 2 attempts left"));
    f.app->changeUnlockPassword("guess", "12345678", "12345678");
    QVERIFY(f.settle());
    QCOMPARE(f.app->settingsError(),
             QString("Wrong password. One attempt left: one more wrong password erases this device's messages."));
    QCoreApplication::removeTranslator(&english);
  }

  void passwordChangedThenAnErrorReplacesTheNotice() {
    SettingsFixture f;
    f.app->changeUnlockPassword("", "x", "y");
    QVERIFY(!f.app->settingsError().isEmpty());
    f.app->changeUnlockPassword("old password", "new password", "new password");
    QVERIFY(f.settle());
    QCOMPARE(f.app->settingsError(), QString());
    QCOMPARE(f.app->settingsSaved(), QString("Unlock password updated"));
    // A failure of the photo clears the notice; the two lines never show together.
    fc::queueReply(kSetAvatar, failure(api::API_NETWORK, "transport: network error: offline"));
    f.app->removeAvatar();
    QVERIFY(f.settle());
    QVERIFY(!f.app->settingsError().isEmpty());
    QCOMPARE(f.app->settingsSaved(), QString());
  }

  // Each switch sends both settings, the other at its current value; the properties follow the stored values.
  void switchesFollowTheStoredValues() {
    SettingsFixture f;
    fc::queueReply(kSetSettings, ok(settingsResult(false, true)));
    f.app->setReadReceipts(false);
    QVERIFY(f.settle());
    QCOMPARE(f.app->readReceipts(), false);
    QCOMPARE(f.app->presenceVisible(), true);

    fc::queueReply(kSetSettings, failure(api::API_NETWORK, "transport: network error: engine stopped"));
    f.app->setPresenceVisible(false);
    QVERIFY(f.settle());
    QCOMPARE(f.app->presenceVisible(), true);
    QVERIFY(!f.app->settingsError().isEmpty());

    auto cmds = sent(kSetSettings);
    QCOMPARE(cmds.size(), size_t(2));
    QCOMPARE(cmds[0].set_settings().settings().read_receipts(), false);
    QCOMPARE(cmds[0].set_settings().settings().presence_visible(), true);
    QCOMPARE(cmds[1].set_settings().settings().read_receipts(), false);
    QCOMPARE(cmds[1].set_settings().settings().presence_visible(), false);
  }

  void avatarSquareStaysInsideThePicture_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<double>("w");
    QTest::addColumn<double>("h");
    QTest::addColumn<QRect>("square");
    QTest::newRow("whole") << QSize(1000, 800) << 0.0 << 0.0 << 1.0 << 1.0 << QRect(0, 0, 800, 800);
    QTest::newRow("left clamped") << QSize(1000, 800) << 0.9 << 0.0 << 1.0 << 1.0 << QRect(200, 0, 800, 800);
    QTest::newRow("2:1 centred") << QSize(2000, 1000) << 0.25 << 0.0 << 0.5 << 1.0 << QRect(500, 0, 1000, 1000);
    QTest::newRow("tiny") << QSize(10, 10) << 0.5 << 0.5 << 0.001 << 0.001 << QRect(5, 5, 1, 1);
    QTest::newRow("past the bottom") << QSize(100, 100) << 0.0 << 0.95 << 0.5 << 0.5 << QRect(0, 50, 50, 50);
    QTest::newRow("no width") << QSize(100, 100) << 0.0 << 0.0 << 0.0 << 1.0 << QRect();
    QTest::newRow("negative height") << QSize(100, 100) << 0.0 << 0.0 << 1.0 << -1.0 << QRect();
  }
  void avatarSquareStaysInsideThePicture() {
    QFETCH(QSize, size);
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(double, w);
    QFETCH(double, h);
    QFETCH(QRect, square);
    QCOMPARE(avatarSquare(size, x, y, w, h), square);
  }

  void thumbnailShrinksUntilItFits() {
    QVERIFY(makeThumbnail(noise(64, 64), 31, 1 << 20).isEmpty());
    const QImage image = noise(400, 300);
    QByteArray roomy = makeThumbnail(image, 320, 1 << 20);
    QCOMPARE(jpegSize(roomy), QSize(320, 240));
    QByteArray tight = makeThumbnail(image, 320, 3000);
    QVERIFY(!tight.isEmpty());
    QVERIFY(tight.size() <= 3000);
    QVERIFY(jpegSize(tight).width() < 320);
    QVERIFY(makeThumbnail(image, 320, 200).isEmpty());
  }

  void avatarIsCutScaledAndSent() {
    SettingsFixture f;
    QTemporaryDir dir;
    const QString path = dir.filePath("wide.png");
    QVERIFY(noise(1000, 800).save(path));
    f.app->setAvatarCropped(QUrl::fromLocalFile(path), 0.1, 0.0, 0.8, 1.0);
    QVERIFY(f.settle());
    auto cmds = sent(kSetAvatar);
    QCOMPARE(cmds.size(), size_t(1));
    const QByteArray jpeg = QByteArray::fromStdString(cmds[0].set_avatar().jpeg());
    QVERIFY(jpeg.size() > 0 && jpeg.size() <= 65536);
    QCOMPARE(jpegSize(jpeg), QSize(256, 256));
    QCOMPARE(f.app->settingsError(), QString());

    f.app->removeAvatar();
    QVERIFY(f.settle());
    cmds = sent(kSetAvatar);
    QCOMPARE(cmds.size(), size_t(2));
    QVERIFY(cmds[1].has_set_avatar());
    QVERIFY(cmds[1].set_avatar().jpeg().empty());
  }

  // A camera's photo larger than the image reader decodes at full size (6000 x 6000 is 144 MB as pixels) still
  // becomes the avatar.
  void largePhotoBecomesTheAvatar() {
    SettingsFixture f;
    QTemporaryDir dir;
    const QString path = dir.filePath("camera.jpg");
    {
      QImage photo(6000, 6000, QImage::Format_RGB888);
      photo.fill(QColor(40, 120, 200));
      QVERIFY(photo.save(path, "JPEG", 50));
    }
    f.app->setAvatarCropped(QUrl::fromLocalFile(path), 0.25, 0.25, 0.5, 0.5);
    QCOMPARE(f.app->settingsError(), QString());
    QVERIFY(f.settle());
    const auto cmds = sent(kSetAvatar);
    QCOMPARE(cmds.size(), size_t(1));
    QCOMPARE(jpegSize(QByteArray::fromStdString(cmds[0].set_avatar().jpeg())), QSize(256, 256));
  }

  void unreadableAvatarSendsNothing_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<double>("w");
    QTest::newRow("no width") << "picture.png" << 0.0;
    QTest::newRow("not a picture") << "notes.txt" << 1.0;
    QTest::newRow("missing") << "gone.png" << 1.0;
  }
  void unreadableAvatarSendsNothing() {
    QFETCH(QString, file);
    QFETCH(double, w);
    SettingsFixture f;
    QTemporaryDir dir;
    QVERIFY(noise(50, 50).save(dir.filePath("picture.png")));
    QFile text(dir.filePath("notes.txt"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("not a picture");
    text.close();
    f.app->setAvatarCropped(QUrl::fromLocalFile(dir.filePath(file)), 0, 0, w, 1);
    QCOMPARE(f.app->settingsError(), QString("Cannot read the image"));
    QCOMPARE(sentCount(kSetAvatar), size_t(0));
  }
};

QTEST_MAIN(SettingsTest)
#include "app_controller_settings_test.moc"
