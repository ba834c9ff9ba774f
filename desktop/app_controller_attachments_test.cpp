// Files, photos and stickers sent from the open conversation, attachments saved to a chosen file, the numbers a
// peer sends bounded in the message list, and the sticker pack's pictures.

#include <QApplication>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QBuffer>
#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QImageReader>
#include <QPainter>
#include <QRandomGenerator>
#include <QtTest>
#include <unistd.h>

#include "desktop/attachments.h"
#include "desktop/list_models.h"
#include "desktop/testing/telltale_pictures.h"
#include "desktop/testing/test_support.h"

using namespace testing;

namespace {

constexpr int kSendAttachment = api::Command::kSendAttachment;
constexpr int kSendSticker = api::Command::kSendSticker;
constexpr int kSetAvatar = api::Command::kSetAvatar;

// A photo with detail everywhere (smooth colour runs with grain), as a camera gives.
QImage photo(int width, int height) {
  QImage image(width, height, QImage::Format_RGB888);
  auto* rng = QRandomGenerator::global();
  for (int y = 0; y < height; ++y) {
    uchar* line = image.scanLine(y);
    for (int x = 0; x < width; ++x) {
      line[3 * x] = static_cast<uchar>((x * 255 / width + rng->bounded(6)) & 0xff);
      line[3 * x + 1] = static_cast<uchar>((y * 255 / height + rng->bounded(6)) & 0xff);
      line[3 * x + 2] = static_cast<uchar>(((x + y) / 16 % 256 + rng->bounded(6)) & 0xff);
    }
  }
  return image;
}

QImage decoded(const std::string& bytes) { return QImage::fromData(QByteArray::fromStdString(bytes)); }

api::Result messageResult(const std::string& id, const std::string& conv, api::MessageKind kind) {
  api::Result r;
  api::Message* m = r.mutable_message();
  *m = message(id, conv, 1000, "", true);
  m->set_kind(kind);
  return r;
}

// A controller on the main page with bob's conversation open.
struct ChatFixture : ControllerFixture {
  ChatFixture() {
    startAt(api::STATE_UNLOCKED);
    app->openConversation("bob");
    settle();
    fc::clearRecorded();
  }

  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
    return path;
  }

  QString writeImage(const QString& name, const QImage& image, const char* format) {
    const QString path = dir.filePath(name);
    return image.save(path, format) ? path : QString();
  }

  std::optional<api::SendAttachment> sentAttachment() {
    if (!settle()) return std::nullopt;
    const auto cmds = sent(kSendAttachment);
    if (cmds.size() != 1) return std::nullopt;
    return cmds.front().send_attachment();
  }
};

}  // namespace

class AttachmentsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // A large photo goes out fitted into 2560 pixels as JPEG, with a small preview within its byte budget.
  void largePhotoIsFittedAndPreviewed() {
    ChatFixture f;
    const QString path = f.writeImage("photo.png", photo(4000, 3000), "PNG");
    QVERIFY(!path.isEmpty());
    f.app->sendFile(QUrl::fromLocalFile(path), true);
    QCOMPARE(f.app->chatError(), QString());
    const auto att = f.sentAttachment();
    QVERIFY(att);
    QCOMPARE(att->conv_id(), "bob");
    QCOMPARE(att->kind(), api::MSG_IMAGE);
    QCOMPARE(att->file_name(), "photo.jpg");
    QCOMPARE(att->mime(), "image/jpeg");
    QCOMPARE(att->width(), 2560u);
    QCOMPARE(att->height(), 1920u);
    QCOMPARE(decoded(att->data()).size(), QSize(2560, 1920));
    QVERIFY(att->caption().empty());
    QVERIFY(!att->thumbnail().empty());
    QVERIFY(att->thumbnail().size() <= 16384);
    QCOMPARE(decoded(att->thumbnail()).size(), QSize(320, 240));
  }

  void photoNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sentAs");
    QTest::newRow("jpg in capitals") << "photo.JPG"
                                     << "photo.JPG";
    QTest::newRow("jpeg") << "shot.jpeg"
                          << "shot.jpeg";
    QTest::newRow("last suffix only") << "scan.tar.png"
                                      << "scan.tar.jpg";
    QTest::newRow("no suffix") << "picture"
                               << "picture.jpg";
  }
  void photoNames() {
    QFETCH(QString, name);
    QFETCH(QString, sentAs);
    ChatFixture f;
    const QString path = f.writeImage(name, photo(40, 30), "PNG");
    f.app->sendFilePath(path, true);
    const auto att = f.sentAttachment();
    QVERIFY(att);
    QCOMPARE(QString::fromStdString(att->file_name()), sentAs);
    QCOMPARE(att->width(), 40u);  // a small picture keeps its size
  }

  // JPEG has no transparency: what was see-through comes out white, as it looked, never black.
  void transparentPictureComesOutOverWhite() {
    ChatFixture f;
    QImage image(200, 100, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.fillRect(QRect(80, 30, 40, 40), QColor(200, 0, 0));
    painter.end();
    f.app->sendFilePath(f.writeImage("logo.png", image, "PNG"), true);
    const auto att = f.sentAttachment();
    QVERIFY(att);
    for (const std::string* bytes : {&att->data(), &att->thumbnail()}) {
      const QImage sent = decoded(*bytes);
      QVERIFY(!sent.isNull());
      const QColor corner = sent.pixelColor(2, 2);
      QVERIFY2(corner.lightness() > 240, qPrintable(corner.name()));
      QVERIFY(sent.pixelColor(sent.width() / 2, sent.height() / 2).red() > 150);
    }
  }

  // A picture file tells more than its pixels (an author, a place, a home address, a GPS position, the camera's
  // profile): none of it leaves with the photo, its preview or the avatar made of it, and what leaves is upright.
  void sentPicturesCarryOnlyThePixels() {
    QStringList faults;
    for (const TelltalePicture& source : telltalePictures()) {
      QCOMPARE(source.shownBySource().size(), source.telltales.size());
      ChatFixture f;
      const QString path = f.write(QString::fromLatin1(source.name), source.bytes);
      f.app->sendFilePath(path, true);
      const auto att = f.sentAttachment();
      QVERIFY(att);
      QCOMPARE(att->kind(), api::MSG_IMAGE);
      const QSize announced(int(att->width()), int(att->height())), photo = decoded(att->data()).size();
      if (announced != source.shownSize || photo != source.shownSize) {
        faults << QStringLiteral("photo of %1: %2 x %3 announced, %4 x %5 sent")
                      .arg(source.name)
                      .arg(announced.width())
                      .arg(announced.height())
                      .arg(photo.width())
                      .arg(photo.height());
      }
      f.app->setAvatarCropped(QUrl::fromLocalFile(path), 0, 0, 1, 1);
      QVERIFY(f.settle());
      const auto avatars = sent(kSetAvatar);
      QCOMPARE(avatars.size(), size_t(1));
      const QList<std::pair<const char*, const std::string*>> outputs = {
          {"photo", &att->data()}, {"preview", &att->thumbnail()}, {"avatar", &avatars[0].set_avatar().jpeg()}};
      for (const auto& [name, bytes] : outputs) {
        QVERIFY2(!bytes->empty(), name);
        const QStringList leaks = source.leaksIn(QByteArray::fromStdString(*bytes));
        if (!leaks.isEmpty()) {
          faults << QStringLiteral("%1 of %2 carries: %3").arg(name, source.name, leaks.join(QStringLiteral(" | ")));
        }
      }
    }
    for (const QString& fault : faults) qWarning().noquote() << fault;
    QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("%1 faults, listed above").arg(faults.size())));
  }

  // Not a picture: the bytes go out as they are, as a file of the type found in them.
  void nonPictureGoesAsFile() {
    ChatFixture f;
    const QByteArray text = "plain words, nothing to see\n";
    f.app->sendFilePath(f.write("notes.png", text), true);
    const auto att = f.sentAttachment();
    QVERIFY(att);
    QCOMPARE(att->kind(), api::MSG_FILE);
    QCOMPARE(att->file_name(), "notes.png");
    QCOMPARE(QByteArray::fromStdString(att->data()), text);
    QVERIFY(att->thumbnail().empty());
  }

  // The limit is checked on the size the file system reports, before a byte is read.
  void sizeLimit_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("sends");
    QTest::newRow("exactly 20 MiB") << qint64(20971520) << true;
    QTest::newRow("one byte more") << qint64(20971521) << false;
  }
  void sizeLimit() {
    QFETCH(qint64, size);
    QFETCH(bool, sends);
    ChatFixture f;
    const QString path = f.dir.filePath("big.bin");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(size));  // sparse: no blocks written
    file.close();
    f.app->sendFilePath(path, false);
    QVERIFY(f.settle());
    const auto cmds = sent(kSendAttachment);
    QCOMPARE(cmds.size(), size_t(sends ? 1 : 0));
    if (sends) {
      QCOMPARE(qint64(cmds.front().send_attachment().data().size()), size);
      QCOMPARE(f.app->chatError(), QString());
    } else {
      QCOMPARE(f.app->chatError(), QString("Files larger than 20 MB cannot be sent"));
    }
  }

  void unreadableFiles_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("error");
    QTest::newRow("empty") << "empty.txt"
                           << "The file is empty";
    QTest::newRow("missing") << "missing.txt"
                             << "Cannot read missing.txt";
  }
  void unreadableFiles() {
    QFETCH(QString, name);
    QFETCH(QString, error);
    ChatFixture f;
    if (name == "empty.txt") f.write(name, {});
    f.app->sendFilePath(f.dir.filePath(name), false);
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kSendAttachment), size_t(0));
    QCOMPARE(f.app->chatError(), error);
  }

  // Only a file on this computer is read or written: another scheme or a relative path is refused, never taken
  // relative to the program's working directory.
  void onlyLocalFiles_data() {
    QTest::addColumn<QUrl>("url");
    QTest::newRow("web address") << QUrl("https://example.org/a.png");
    QTest::newRow("relative path") << QUrl("a.png");
    QTest::newRow("relative file url") << QUrl("file:a.png");
  }
  void onlyLocalFiles() {
    QFETCH(QUrl, url);
    ChatFixture f;
    f.app->sendFile(url, false);
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kSendAttachment), size_t(0));
    QCOMPARE(f.app->chatError(), QString("Only files on this computer can be sent"));
    f.app->saveAttachment("m1", url);
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kGetAttachment), size_t(0));
    QCOMPARE(f.app->chatError(), QString("Attachments can only be saved to a file on this computer"));
  }

  void savedBytesAreTheAttachments() {
    ChatFixture f;
    QByteArray data(70000, '\0');
    for (int i = 0; i < data.size(); ++i) data[i] = char(i * 7);
    api::Result r;
    r.mutable_attachment()->set_data(data.toStdString());
    fc::setReply(kGetAttachment, ok(r));
    const QString path = f.write("report.bin", "old and longer than nothing");
    f.app->saveAttachment("m1", QUrl::fromLocalFile(path));
    QVERIFY(f.settle());
    QCOMPARE(decode(fc::recorded(kGetAttachment).front()).get_attachment().msg_id(), "m1");
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), data);
    QCOMPARE(f.app->toast(), QString("Saved to report.bin"));

    f.app->saveAttachment("m1", QUrl::fromLocalFile(f.dir.filePath("no/such/dir/report.bin")));
    QVERIFY(f.settle());
    QCOMPARE(f.app->chatError(), QString("Cannot write report.bin"));

    fc::setReply(kGetAttachment, failure(api::API_NOT_FOUND, "store: not found"));
    const QString untouched = f.write("keep.bin", "keep");
    f.app->saveAttachment("m2", QUrl::fromLocalFile(untouched));
    QVERIFY(f.settle());
    QVERIFY(!f.app->chatError().isEmpty());
    QFile kept(untouched);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("keep"));
  }

  // What the save dialog proposes for a name a peer sent: nothing that leaves the folder, hides the file or
  // carries control characters; a name for a picture without one; the suffix a typed name without one gets.
  void saveNames_data() {
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("mime");
    QTest::addColumn<bool>("image");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("plain") << "report.pdf" << "application/pdf" << false << "report.pdf" << "pdf";
    QTest::newRow("hidden file") << ".bash_login" << "text/plain" << false << "bash_login" << "txt";
    QTest::newRow("dots and blanks") << " . ..profile" << "" << false << "profile" << "";
    QTest::newRow("up a folder") << "../../.ssh/authorized_keys" << "" << false << "authorized_keys" << "";
    QTest::newRow("windows folder") << "C:\\temp\\notes.txt" << "text/plain" << false << "notes.txt" << "txt";
    QTest::newRow("control characters") << "a\nb\tc\x1b[31m.txt" << "" << false << "abc[31m.txt" << "txt";
    QTest::newRow("direction override") << QString::fromUtf8("holiday\u202Egpj.exe") << "" << false
                                        << "holidaygpj.exe" << "exe";
    QTest::newRow("arabic letter mark") << QString::fromUtf8("\u061C\u200Fplan\u2067.odt") << "" << false << "plan.odt"
                                        << "odt";
    QTest::newRow("picture without a name") << "" << "image/jpeg" << true << "photo.jpg" << "jpg";
    QTest::newRow("picture named by a dot") << "." << "image/jpeg" << true << "photo.jpg" << "jpg";
    QTest::newRow("picture without a suffix") << "holiday" << "image/jpeg" << true << "holiday" << "jpg";
    QTest::newRow("file without a name") << "" << "application/pdf" << false << "file" << "pdf";
    QTest::newRow("only a folder") << "notes/" << "" << false << "file" << "";
    QTest::newRow("keeps its own suffix") << "scan.tar.gz" << "application/pdf" << false << "scan.tar.gz" << "gz";
    QTest::newRow("other scripts") << QString::fromUtf8("报告 2026.pdf") << "" << false
                                   << QString::fromUtf8("报告 2026.pdf") << "pdf";
  }
  void saveNames() {
    QFETCH(QString, sent);
    QFETCH(QString, mime);
    QFETCH(bool, image);
    QFETCH(QString, name);
    QFETCH(QString, suffix);
    const quorl::desktop::SaveName proposed = quorl::desktop::saveNameFor(sent, mime, image);
    QCOMPARE(proposed.name, name);
    QCOMPARE(proposed.suffix, suffix);
  }

  // From the image viewer (no name given) the dialog proposes the picture's safe name in the home folder; a
  // name typed without a suffix is saved with the picture's.
  void saveDialogProposesAndCompletesTheName() {
    ChatFixture f;
    const QString home = f.dir.filePath("home");
    QVERIFY(QDir().mkpath(home));
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", home.toUtf8());
    auto restoreHome = qScopeGuard([&] { qputenv("HOME", oldHome); });
    api::Message m = message("i1", "bob", 1000, "");
    m.set_kind(api::MSG_IMAGE);
    m.mutable_attachment()->set_file_name(".holiday");
    m.mutable_attachment()->set_mime("image/jpeg");
    qobject_cast<MessageModel*>(f.app->msgModel())->add(m);
    api::Result r;
    r.mutable_attachment()->set_data("jpeg bytes");
    fc::setReply(kGetAttachment, ok(r));

    f.app->saveAttachmentAs("i1", "");
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    QVERIFY(dialog);
    auto* field = dialog->findChild<QLineEdit*>("fileNameEdit");
    QVERIFY(field);
    QTRY_COMPARE(field->text(), QString("holiday"));
    QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(home).canonicalPath());
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, "viewer-holiday");
    QTest::keyClick(field, Qt::Key_Return);
    QVERIFY(f.settle());
    QFile saved(QDir(home).filePath("viewer-holiday.jpg"));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("jpeg bytes"));
    QVERIFY(!QFile::exists(QDir(home).filePath("viewer-holiday")));
    QCOMPARE(f.app->toast(), QString("Saved to viewer-holiday.jpg"));
  }

  // A lock while the save dialog is open closes it: neither the file's name nor the folder stay over the
  // unlock page, whose input the dialog would hold.
  void lockClosesTheSaveDialog() {
    ChatFixture f;
    api::Message m = message("f1", "bob", 1000, "");
    m.set_kind(api::MSG_FILE);
    m.mutable_attachment()->set_file_name("payroll-2026.xlsx");
    qobject_cast<MessageModel*>(f.app->msgModel())->add(m);
    f.app->saveAttachmentAs("f1", "payroll-2026.xlsx");
    QPointer<QFileDialog> dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    QVERIFY(dialog && dialog->isVisible());
    f.app->setIdleLockMs(30);
    QTRY_COMPARE(f.app->page(), QString("unlock"));
    QVERIFY(f.settle());
    QVERIFY(!dialog);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(sentCount(kGetAttachment), size_t(0));
  }

  // A lock while the save dialog asks whether to replace a file (a question it runs in an event loop of its own,
  // inside its own handler): the question and the dialog go, nothing is replaced, and the program goes on.
  void lockWhileTheReplaceQuestionIsOpen() {
    ChatFixture f;
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", f.dir.path().toUtf8());
    auto restoreHome = qScopeGuard([&] { qputenv("HOME", oldHome); });
    const QString target = f.write("payroll.xlsx", "older");
    api::Message m = message("f1", "bob", 1000, "");
    m.set_kind(api::MSG_FILE);
    m.mutable_attachment()->set_file_name("payroll.xlsx");
    qobject_cast<MessageModel*>(f.app->msgModel())->add(m);
    f.app->saveAttachmentAs("f1", "payroll.xlsx");
    QPointer<QFileDialog> dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    QVERIFY(dialog);
    auto* field = dialog->findChild<QLineEdit*>("fileNameEdit");
    QVERIFY(field);
    QTRY_COMPARE(field->text(), QString("payroll.xlsx"));
    // The idle lock is made short once the question is there, from inside its loop.
    bool asked = false;
    QTimer watch;
    watch.setInterval(5);
    connect(&watch, &QTimer::timeout, [&] {
      if (asked || !qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) return;
      asked = true;
      f.app->setIdleLockMs(30);
    });
    watch.start();
    QTest::keyClick(field, Qt::Key_Return);  // the name proposed is taken; returns once the question has gone
    watch.stop();
    QVERIFY(asked);
    QCOMPARE(f.app->page(), QString("unlock"));
    QTRY_VERIFY(!dialog);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kGetAttachment), size_t(0));
    QFile kept(target);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("older"));
  }

  // The lock comes while the save dialog is in the middle of a piece of its own work on the folder it shows: a
  // question it asks (in an event loop of its own, inside its handler), a name being typed into its list, its
  // menu. Whatever the person had not agreed to does not happen: every file and folder is as before, nothing is
  // saved, the dialog is gone and the program goes on. Qt's dialog deletes on anything but an explicit "No".
  void lockWhileTheSaveDialogIsAtWork_data() {
    QTest::addColumn<QString>("entry");   // the list's row it acts on
    QTest::addColumn<QString>("action");  // the menu's entry chosen on that row, the button or key pressed
    QTest::addColumn<QString>("typed");   // typed into the row's name afterwards
    QTest::addColumn<bool>("asks");       // the lock comes while a question is asked
    QTest::addColumn<bool>("idle");       // the idle lock, else the controller's lock() (as the drawer's)
    QTest::addColumn<bool>("quits");      // a termination signal instead of the lock
    QTest::addColumn<bool>("keeps");      // a new folder kept with Escape before the name is typed (a rename)
    QTest::newRow("delete question, file") << "report.txt"
                                           << "&Delete"
                                           << "" << true << true << false << false;
    QTest::newRow("delete question, file, locked by hand") << "report.txt"
                                                           << "&Delete"
                                                           << "" << true << false << false << false;
    QTest::newRow("delete question, folder") << "taxes"
                                             << "&Delete"
                                             << "" << true << true << false << false;
    // The Delete key in a folder the person may not write to: Qt first asks whether to delete anyway, then
    // whether to delete.
    QTest::newRow("write-protected question") << "report.txt"
                                              << "Delete"
                                              << "" << true << true << false << false;
    QTest::newRow("rename, name half typed") << "report.txt"
                                             << "F2"
                                             << "summ" << false << true << false << false;
    QTest::newRow("new folder, name half typed") << ""
                                                 << "newFolderButton"
                                                 << "Invoi" << false << true << false << false;
    // Escape keeps the new folder as "New Folder": it is the person's, and a rename of it is given up, never the
    // folder.
    QTest::newRow("new folder kept, rename half typed") << ""
                                                        << "newFolderButton"
                                                        << "Invoi" << false << true << false << true;
    QTest::newRow("menu open") << "report.txt"
                               << ""
                               << "" << false << true << false << false;
    // A termination signal ends every event loop, the question's too, with no answer.
    QTest::newRow("delete question, file, quit") << "report.txt"
                                                 << "&Delete"
                                                 << "" << true << true << true << false;
    // The notice Qt shows when a place picked from the folder box has gone meanwhile.
    QTest::newRow("notice, folder not found") << ""
                                              << "lookInCombo"
                                              << "" << true << true << false << false;
  }
  void lockWhileTheSaveDialogIsAtWork() {
    QFETCH(QString, entry);
    QFETCH(QString, action);
    QFETCH(QString, typed);
    QFETCH(bool, asks);
    QFETCH(bool, idle);
    QFETCH(bool, quits);
    QFETCH(bool, keeps);
    ChatFixture f;
    // Quitting ends the question's loop without an answer, as QCoreApplication::quit does.
    bool quit = false;
    f.app->setQuitHandler([&] {
      quit = true;
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->done(0);
    });
    const QString home = f.dir.filePath("home");
    QVERIFY(QDir().mkpath(home + "/taxes"));
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", home.toUtf8());
    auto restoreHome = qScopeGuard([&] { qputenv("HOME", oldHome); });
    QVERIFY(!f.write("home/report.txt", "figures").isEmpty());
    QVERIFY(!f.write("home/taxes/2025.pdf", "return").isEmpty());
    // Every file and folder under home, with its bytes.
    auto listing = [&] {
      QStringList out;
      // Hidden ones left out: Qt keeps its dialog's settings in the home folder's ".config".
      QDirIterator it(home, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
      while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        out << QDir(home).relativeFilePath(path) + "=" +
                   (file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString("<folder>"));
      }
      out.sort();
      return out;
    };
    const QStringList before = listing();
    const bool writeProtected = action == "Delete";
    if (writeProtected) QVERIFY(QFile::setPermissions(home, QFile::ReadOwner | QFile::ExeOwner));
    auto restoreWrite = qScopeGuard([&] { QFile::setPermissions(home, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); });
    QCOMPARE(before.size(), 3);

    api::Message m = message("f1", "bob", 1000, "");
    m.set_kind(api::MSG_FILE);
    m.mutable_attachment()->set_file_name("payroll.xlsx");
    qobject_cast<MessageModel*>(f.app->msgModel())->add(m);
    f.app->saveAttachmentAs("f1", "payroll.xlsx");
    QPointer<QFileDialog> dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    // The file list as it is shown: names only, or with details.
    auto* list =
        dialog->findChild<QAbstractItemView*>(dialog->viewMode() == QFileDialog::Detail ? "treeView" : "listView");
    auto* model = dialog->findChild<QFileSystemModel*>("qt_filesystem_model");
    QVERIFY(list && model);
    QTRY_VERIFY(model->index(home + "/taxes").isValid() && model->index(home + "/report.txt").isValid());

    // The idle lock (or the drawer's) comes once the question is there, from inside its loop; or, with no entry
    // to choose, while the menu is open (Qt runs it in a loop of its own too).
    bool asked = false;
    bool menuShown = false;
    auto lock = [&] {
      if (quits) {
        f.app->quitNow();
      } else if (idle) {
        f.app->setIdleLockMs(30);
      } else {
        f.app->lock();
      }
    };
    QTimer watch;
    watch.setInterval(5);
    QString question;
    connect(&watch, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (asked || !box) return;
      asked = true;
      question = box->text();
      lock();
    });
    watch.start();
    // The entry is chosen in the open menu, from inside its loop, with a click as a person's.
    QTimer chooser;
    chooser.setInterval(5);
    connect(&chooser, &QTimer::timeout, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (menuShown || !menu || !menu->isVisible()) return;
      menuShown = true;
      if (action.isEmpty()) {
        lock();
        return;
      }
      for (QAction* a : menu->actions()) {
        if (a->text() == action && a->isEnabled()) {
          QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
          return;
        }
      }
      QStringList entries;
      for (QAction* a : menu->actions()) entries << a->text() + (a->isEnabled() ? "" : " (off)");
      qWarning("no enabled entry %s in the menu: %s", qPrintable(action), qPrintable(entries.join(", ")));
      menu->close();
    });
    chooser.start();
    if (action == "lookInCombo") {
      auto* box = dialog->findChild<QComboBox*>("lookInCombo");
      QVERIFY(box);
      box->setCurrentIndex(-1);
      Q_EMIT box->textActivated(home + "/gone");  // as the box does when that place is picked
    } else if (action == "newFolderButton") {
      auto* button = dialog->findChild<QAbstractButton*>("newFolderButton");
      QVERIFY(button && button->isEnabled());
      QTest::mouseClick(button, Qt::LeftButton);
    }
    if (!entry.isEmpty()) {
      // A click on the row makes it the current one; a right click opens the list's menu, which returns once
      // the entry chosen has done its work, a question it asks answered.
      const QModelIndex row = model->index(home + "/" + entry);
      QTRY_VERIFY(list->visualRect(row).isValid() && list->indexAt(list->visualRect(row).center()) == row);
      const QPoint at = list->visualRect(row).center();
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
      QContextMenuEvent press(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
      if (action == "F2") {
        QTest::keyClick(list, Qt::Key_F2);  // the row's name opens for typing
      } else if (action == "Delete") {
        QTest::keyClick(list, Qt::Key_Delete);  // returns once the questions have been answered
      } else {
        QCoreApplication::sendEvent(list->viewport(), &press);
        QVERIFY(menuShown);
      }
    }
    chooser.stop();
    watch.stop();
    QCOMPARE(asked, asks);
    // Root may write anywhere: Qt then only asks whether to delete.
    if (writeProtected && ::geteuid() != 0) QVERIFY2(question.contains("write protected"), qPrintable(question));
    if (!typed.isEmpty()) {
      // Qt refreshes the row a moment after the name opened for typing (a new folder's details come from the
      // disk), which takes a name typed before then as it stands, and may end the typing: the person types after
      // that moment, after a click on the row and F2 if it ended.
      QTest::qWait(300);
      // An editor that has ended is hidden at once and deleted later.
      auto editor = [&]() -> QLineEdit* {
        for (auto* open : list->viewport()->findChildren<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly)) {
          if (open->isVisible()) return open;
        }
        return nullptr;
      };
      // Looked up when used: Qt's refresh may move the rows, and an index taken before would point elsewhere.
      auto typeNameAgain = [&] {
        const QModelIndex made = model->index(home + "/" + (entry.isEmpty() ? QString("New Folder") : entry));
        QTRY_VERIFY(list->visualRect(made).isValid());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(made).center());
        QTest::keyClick(list, Qt::Key_F2);
      };
      if (keeps) {
        // On a loaded machine Qt's refresh may have ended the new name's typing already; the person who wants
        // to keep the folder then opens its name and leaves it with Escape.
        if (!editor()) typeNameAgain();
        QVERIFY(editor());
        QTest::keyClick(editor(), Qt::Key_Escape);
        QTRY_VERIFY(!editor());
        QVERIFY(dialog->isVisible());
      }
      if (!editor()) typeNameAgain();
      QVERIFY(editor() && editor()->isVisible());
      QTest::keyClicks(editor(), typed);
    }
    if (!asks) lock();
    if (quits) {
      QVERIFY(quit);
      QCOMPARE(listing().join(" "), before.join(" "));
    } else {
      QTRY_COMPARE(f.app->page(), QString("unlock"));
    }
    QTRY_VERIFY(!dialog);
    QCOMPARE(QApplication::activePopupWidget(), nullptr);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QVERIFY(f.settle());
    QCOMPARE(sentCount(kGetAttachment), size_t(0));
    QStringList after = before;
    if (keeps) after = QStringList(before) << "New Folder=<folder>";
    after.sort();
    QCOMPARE(listing().join(" "), after.join(" "));
  }

  void stickers() {
    ChatFixture f;
    fc::queueReply(kSendSticker, ok(messageResult("st1", "bob", api::MSG_STICKER)));
    f.app->sendSticker("s03", QString::fromUtf8("\xF0\x9F\x98\x82"));
    f.app->sendSticker("", "x");  // no sticker: nothing
    QVERIFY(f.settle());
    const auto cmds = sent(kSendSticker);
    QCOMPARE(cmds.size(), size_t(1));
    QCOMPARE(cmds.front().send_sticker().conv_id(), "bob");
    QCOMPARE(cmds.front().send_sticker().pack(), "basic");
    QCOMPARE(cmds.front().send_sticker().sticker_id(), "s03");
    QCOMPARE(cmds.front().send_sticker().emoji(), "\xF0\x9F\x98\x82");
    auto* model = qobject_cast<MessageModel*>(f.app->msgModel());
    QVERIFY(model->find("st1"));
  }

  // A result that arrives after the person opened another conversation does not join it; its error would.
  void lateResultStaysOutOfTheNewConversation() {
    ChatFixture f;
    fc::hold(kSendSticker);
    fc::queueReply(kSendSticker, ok(messageResult("st1", "bob", api::MSG_STICKER)));
    f.app->sendSticker("s01", "x");
    QVERIFY(fc::waitHeld(kSendSticker, 1, 5s));
    f.app->openConversation("carol");
    fc::release(kSendSticker);
    QVERIFY(f.settle());
    QVERIFY(!qobject_cast<MessageModel*>(f.app->msgModel())->find("st1"));
  }

  // What a peer sends is drawn within bounds: sizes and lengths never negative nor absurd, the waveform cut to
  // its 64 bars.
  void peersNumbersAreBounded() {
    MessageModel model;
    api::Message m = message("v1", "bob", 1);
    m.set_kind(api::MSG_VOICE);
    api::AttachmentInfo* a = m.mutable_attachment();
    a->set_width(0xFFFFFFFFu);
    a->set_height(0x80000000u);
    a->set_duration_ms(0xFFFFFFFFu);
    a->set_waveform(std::string(100, '\x80'));
    model.add(m);
    const QModelIndex row = model.index(0, 0);
    auto role = [&](const char* name) { return row.data(model.roleNames().key(name)); };
    QCOMPARE(role("img_width").toInt(), 65535);
    QCOMPARE(role("img_height").toInt(), 65535);
    QCOMPARE(role("duration_ms").toInt(), 3600000);
    QCOMPARE(role("waveform").toList().size(), 64);
  }

  // The pack's pictures: 512 x 512 PNG, 8-bit RGBA, not interlaced, die-cut on transparency.
  void stickerPictures() {
    const QString dir = qEnvironmentVariable("QUORL_SOURCE_DIR") + "/qt/qml/Quorl/stickers/";
    for (int n = 1; n <= 16; ++n) {
      const QString path = dir + QString("s%1.png").arg(n, 2, 10, QChar('0'));
      QFile file(path);
      QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
      const QByteArray head = file.read(29);
      QVERIFY(head.startsWith("\x89PNG\r\n\x1a\n"));
      QCOMPARE(head.mid(12, 4), QByteArray("IHDR"));
      QCOMPARE(quint8(head[24]), quint8(8));  // bits per channel
      QCOMPARE(quint8(head[25]), quint8(6));  // colour type: RGB with alpha
      QCOMPARE(quint8(head[28]), quint8(0));  // not interlaced
      const QImage image(path);
      QCOMPARE(image.size(), QSize(512, 512));
      for (QPoint corner : {QPoint(0, 0), QPoint(511, 0), QPoint(0, 511), QPoint(511, 511)}) {
        QCOMPARE(image.pixelColor(corner).alpha(), 0);
      }
      QVERIFY(image.pixelColor(256, 256).alpha() == 255);  // the face
    }
  }
};

QTEST_MAIN(AttachmentsTest)
#include "app_controller_attachments_test.moc"
