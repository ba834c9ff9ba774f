#include "desktop/attachments.h"

#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>

namespace quorl::desktop {

QString localPath(const QUrl& url) {
  if (url.isLocalFile()) {
    const QString path = url.toLocalFile();
    return QDir::isAbsolutePath(path) ? path : QString();
  }
  if (!url.scheme().isEmpty() || !url.host().isEmpty() || url.hasQuery() || url.hasFragment()) return QString();
  const QString path = url.path(QUrl::FullyDecoded);
  return QDir::isAbsolutePath(path) ? path : QString();
}

namespace {

// Characters that control the terminal or the text's direction: the latter can show "gpj.exe" as "exe.jpg".
bool unsafeInName(QChar c) {
  if (c.category() == QChar::Other_Control) return true;
  switch (c.direction()) {
    case QChar::DirLRE:
    case QChar::DirLRO:
    case QChar::DirRLE:
    case QChar::DirRLO:
    case QChar::DirPDF:
    case QChar::DirLRI:
    case QChar::DirRLI:
    case QChar::DirFSI:
    case QChar::DirPDI:
      return true;
    default:
      // The left-to-right, right-to-left and Arabic letter marks.
      return c == QChar(0x200E) || c == QChar(0x200F) || c == QChar(0x061C);
  }
}

}  // namespace

QString shownName(QString name) {
  name.removeIf(unsafeInName);
  return name;
}

SaveName saveNameFor(const QString& sentName, const QString& mime, bool isImage) {
  QString name = shownName(
      sentName.mid(std::max(sentName.lastIndexOf(QLatin1Char('/')), sentName.lastIndexOf(QLatin1Char('\\'))) + 1));
  name = name.trimmed();
  while (name.startsWith(QLatin1Char('.'))) name = name.mid(1).trimmed();
  if (name.isEmpty()) name = isImage ? QStringLiteral("photo.jpg") : QStringLiteral("file");
  QString suffix = QFileInfo(name).suffix();
  if (suffix.isEmpty()) suffix = QMimeDatabase().mimeTypeForName(mime).preferredSuffix();
  if (suffix.isEmpty() && isImage) suffix = QStringLiteral("jpg");
  return {name, suffix};
}

bool isPackSticker(const QString& id) {
  if (id.size() != 3 || id.at(0) != QLatin1Char('s') || !id.at(1).isDigit() || !id.at(2).isDigit()) return false;
  const int n = id.mid(1).toInt();
  return n >= 1 && n <= 16;
}

}  // namespace quorl::desktop
