#include "desktop/attachments.h"

#include <QDir>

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

bool isPackSticker(const QString& id) {
  if (id.size() != 3 || id.at(0) != QLatin1Char('s') || !id.at(1).isDigit() || !id.at(2).isDigit()) return false;
  const int n = id.mid(1).toInt();
  return n >= 1 && n <= 16;
}

}  // namespace quorl::desktop
