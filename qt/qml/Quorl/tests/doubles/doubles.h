#pragma once
// Test doubles shared by the screens' test suites and the screenshot renderer: a list model with any role
// names, the support object that installs catalogues, grabs windows and slows the process down, a stand-in
// image provider, and the set-up of an engine with the doubles of `app` and `ui` (doubles/FakeApp.qml,
// doubles/FakeUi.qml).

#include <QAbstractListModel>
#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QPainter>
#include <QQuickImageProvider>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTranslator>
#include <cerrno>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/icon_provider.h"
#include "desktop/text_widths.h"
#include "../slowdown.h"

// A list model with any role names, filled from script maps: the test doubles of the controller's models.
class RowsModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(QStringList roles READ roles WRITE setRoles)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  using QAbstractListModel::QAbstractListModel;

  QStringList roles() const { return roles_; }
  void setRoles(const QStringList& roles) {
    beginResetModel();
    roles_ = roles;
    endResetModel();
  }
  int count() const { return static_cast<int>(rows_.size()); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override { return parent.isValid() ? 0 : count(); }
  QVariant data(const QModelIndex& index, int role) const override {
    const int column = role - Qt::UserRole - 1;
    if (!index.isValid() || index.row() >= count() || column < 0 || column >= roles_.size()) return {};
    return rows_[index.row()].value(roles_[column]);
  }
  QHash<int, QByteArray> roleNames() const override {
    QHash<int, QByteArray> names;
    for (int i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + 1 + i, roles_[i].toUtf8());
    return names;
  }

  Q_INVOKABLE void setRows(const QVariantList& rows) {
    beginResetModel();
    rows_.clear();
    for (const QVariant& r : rows) rows_.push_back(r.toMap());
    endResetModel();
    Q_EMIT countChanged();
  }
  Q_INVOKABLE void append(const QVariantMap& row) {
    beginInsertRows({}, count(), count());
    rows_.push_back(row);
    endInsertRows();
    Q_EMIT countChanged();
  }
  Q_INVOKABLE void set(int i, const QVariantMap& row) {
    if (i < 0 || i >= count()) return;
    rows_[i] = row;
    Q_EMIT dataChanged(index(i), index(i));
  }
  Q_INVOKABLE void remove(int i) {
    if (i < 0 || i >= count()) return;
    beginRemoveRows({}, i, i);
    rows_.removeAt(i);
    endRemoveRows();
    Q_EMIT countChanged();
  }
  Q_INVOKABLE void clear() { setRows({}); }
  Q_INVOKABLE bool contains(const QString& username) const {
    for (const auto& r : rows_)
      if (r.value(QStringLiteral("username")).toString() == username) return true;
    return false;
  }

 Q_SIGNALS:
  void countChanged();

 private:
  QStringList roles_;
  QList<QVariantMap> rows_;
};

// Slows this process down as a machine under heavy load does (slowdown.h), from a child process, until stop().
class Throttle {
 public:
  ~Throttle() { stop(); }

  bool start(int stoppedUs, int runningUs) {
    stop();
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    if (child == 0) {
      // The parent closing its end of the pipe (or going away) ends the child.
      ::close(fds[1]);
      stopAndGo(parent, stoppedUs, runningUs, [fd = fds[0]] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) != 0;
      });
      ::_exit(0);
    }
    ::close(fds[0]);
    child_ = child;
    done_ = fds[1];
    return true;
  }

  void stop() {
    if (child_ <= 0) return;
    ::close(done_);
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  int done_ = -1;
};

// What the suites need beyond the script language: the catalogues, pictures of windows, and a process slowed
// down as under heavy load.
class TestSupport : public QObject {
  Q_OBJECT

 public:
  explicit TestSupport(QQmlEngine* engine) : engine_(engine) {}
  ~TestSupport() override { removeTranslator(); }

  // Installs the catalogue of a language as the settings object does, and re-evaluates every text.
  Q_INVOKABLE bool installLanguage(const QString& code) {
    removeTranslator();
    auto* translator = new QTranslator;
    const QString path =
        code == QLatin1String("zh") ? QStringLiteral(":/i18n/quorl_zh_CN.qm") : QStringLiteral(":/i18n/quorl_en.qm");
    bool loaded = translator->load(path);
    if (loaded) {
      QCoreApplication::installTranslator(translator);
      translator_ = translator;
    } else {
      delete translator;
    }
    engine_->retranslate();
    return loaded;
  }

  // The installed catalogue's text for a context and source, as a screen would get it.
  Q_INVOKABLE QString translate(const QString& context, const QString& source, int n = -1) const {
    return QCoreApplication::translate(context.toUtf8().constData(), source.toUtf8().constData(), nullptr, n);
  }

  // Publishes what the fatal window shows, as the program does when its open failed.
  Q_INVOKABLE void setFatalMessage(const QString& text) {
    engine_->rootContext()->setContextProperty(QStringLiteral("fatalMessage"), text);
  }

  // Stops this process for `stoppedUs` of every `stoppedUs` + `runningUs` microseconds until fullSpeed().
  Q_INVOKABLE bool slowDown(int stoppedUs, int runningUs) { return throttle_.start(stoppedUs, runningUs); }
  Q_INVOKABLE void fullSpeed() { throttle_.stop(); }

  // Saves a picture of the window that shows the item (for people to look at, never compared).
  Q_INVOKABLE bool grabWindow(QQuickItem* item, const QString& path) const {
    if (!item || !item->window()) return false;
    return item->window()->grabWindow().save(path);
  }

 private:
  void removeTranslator() {
    if (!translator_) return;
    QCoreApplication::removeTranslator(translator_);
    delete translator_;
    translator_ = nullptr;
  }

  QQmlEngine* engine_;
  QTranslator* translator_ = nullptr;
  Throttle throttle_;
};

// Stands in for the image provider `media`: a round picture for "avatar/<username>/<version>" and a
// striped one for "thumb/<id>" and "att/<id>"; ids starting with "missing" fail, as a missing picture does.
class MediaStub : public QQuickImageProvider {
 public:
  MediaStub() : QQuickImageProvider(QQuickImageProvider::Image) {}

  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override {
    const QStringList parts = id.split(QLatin1Char('/'));
    if (parts.size() < 2 || parts[1].startsWith(QLatin1String("missing"))) return {};
    const bool avatar = parts[0] == QLatin1String("avatar");
    QSize s = requested.isValid() ? requested : QSize(avatar ? 96 : 640, avatar ? 96 : 480);
    QImage image(s, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (avatar) {
      p.setBrush(QColor(0x55, 0x88, 0xaa));
      p.setPen(Qt::NoPen);
      p.drawEllipse(QRect(QPoint(0, 0), s));
      p.setBrush(QColor(0xf0, 0xd0, 0xa0));
      p.drawEllipse(QRectF(s.width() * 0.3, s.height() * 0.2, s.width() * 0.4, s.height() * 0.4));
    } else {
      for (int i = 0; i < 8; ++i)
        p.fillRect(QRect(0, i * s.height() / 8, s.width(), s.height() / 8 + 1),
                   QColor::fromHsv((i * 40) % 360, 90, 220));
    }
    p.end();
    if (size) *size = s;
    return image;
  }
};

// Publishes the doubles to an engine: `testSupport`, `ui` (in English), `app` and `fatalMessage`, beside the
// program's own icon provider and text measure.
inline void installDoubles(QQmlEngine* engine) {
  engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine->addImageProvider(QStringLiteral("media"), new MediaStub);
  engine->addImageProvider(QStringLiteral("icon"), new IconProvider);
  TextWidths::publish(engine);
  qmlRegisterType<RowsModel>("QuorlTest", 1, 0, "RowsModel");
  auto* support = new TestSupport(engine);
  support->setParent(engine);
  engine->rootContext()->setContextProperty(QStringLiteral("testSupport"), support);
  auto create = [engine](const char* url) {
    QQmlComponent component(engine, QUrl(QString::fromLatin1(url)));
    QObject* object = component.create();
    if (!object) qFatal("%s", qPrintable(component.errorString()));
    object->setParent(engine);
    return object;
  };
  QObject* ui = create("qrc:/quorl-test/FakeUi.qml");
  engine->rootContext()->setContextProperty(QStringLiteral("ui"), ui);
  engine->rootContext()->setContextProperty(QStringLiteral("app"), create("qrc:/quorl-test/FakeApp.qml"));
  // What the fatal window shows: the text for a second instance on the same data directory.
  engine->rootContext()->setContextProperty(
      QStringLiteral("fatalMessage"),
      QStringLiteral("tessik is already running with this data directory. Close the other window and retry."));
  ui->setProperty("language", QStringLiteral("en"));
}
