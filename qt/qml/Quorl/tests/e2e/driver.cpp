// A test-only driver: the real program (the same start-up, controller, screens and core library as
// quorl-desktop) with a line protocol on standard input and output, so that a test can act as a person.
// It finds elements only by object name and answers each command with one line on standard output that
// starts with "driver: ok" or "driver: fail" (everything else the program prints goes to standard error).
//
// Commands, one per line (NAME is an object name; the last argument takes the rest of the line):
//   click NAME                 a left click in the middle of the visible, enabled element
//   rightclick NAME            the same with the right button (a context menu)
//   type NAME TEXT             the keys of TEXT into the element, after giving it the keyboard focus
//   fill NAME TEXT             the same after selecting and deleting what the field holds
//   key NAME KEY               one key (Return, Escape, Tab) into the element
//   get NAME PROP              the property's value (maps and lists as JSON)
//   wait NAME PROP OP VALUE    until the property compares (OP: = != ~ for a regular expression)
//   names PREFIX [COUNT]       until at least COUNT (default 1) elements' names start with PREFIX; lists them
//   gone NAME                  until no element of that name is shown (none exists, or it is hidden)
//   shown NAME                 at once, whether an element of that name is shown now (true or false)
//   record NAME KEY ROLE       from now on notes each value the ROLE of each row of the list's model takes
//   history NAME               those values, as KEY=v1,v2 per row
//   count NAME PROP            from now on counts the changes of the property (a path through object
//                              properties, such as `contentItem.children`), from zero again when asked again
//   counted NAME PROP          the number of those changes so far
//   where NAME                 the middle of the visible element at rest, in screen coordinates and in the
//                              window's ("X Y WX WY"), for a test that clicks with the window system's pointer
//   focused                    the name of the element that has the keyboard focus (or of its nearest named
//                              ancestor), empty when none has
//   dialog                     until a dialog of the widgets (the save dialog) is open over the window: its title
//   question                   until such a dialog asks a question: its text
//   nodialog                   until no dialog of the widgets is shown any more
//   savedialog TEXT            TEXT typed over the name in the open save dialog, then Return
//   widget NAME                the middle of the save dialog's visible widget of that name (newFolderButton,
//                              lookInCombo), on the screen ("X Y")
//   row TEXT                   the middle of the row named TEXT in the save dialog's file list, on the screen
//   entry TEXT                 the middle of the entry that reads TEXT (an accelerator's & left out) or whose action
//                              has that name (qt_delete_action), or of a list popup's entry that ends with TEXT,
//                              in the open menu or list popup, on the screen
//   editing                    the text of the name being typed into the save dialog's list, failing when none is
//   noediting                  until the save dialog is open with no name being typed into its list
//   typing                     at once: the text of the name being typed into the save dialog's list, empty when
//                              none is
//   sync                       answers once every event the window system has sent so far has been handled
//   pixel WX WY                the colour (#rrggbb) that the window shows at that point of it, as drawn now
//   firstframe                 the milliseconds from QUORL_BENCH_START to the window's first frame (first_frame.h)
//   idlelock MS                the idle lock comes after MS milliseconds without input from now on (a person's
//                              five minutes away from the keyboard, made short)
// A property that the element lacks is read from the nearest enclosing item that has it, which is how a
// list row's model roles (such as a message's `status`) are read. PROP may be a path through grouped, object
// and attached properties as QML writes it (`background.color`, `ToolTip.toolTip.opened`). Waiting commands
// give up at the test's deadline (core/base/testing/test_limit.h, inherited from the test that started the
// driver), after 30 s at least.

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QApplication>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QJSValue>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unistd.h>

#include "core/base/testing/test_limit.h"
#include "desktop/app_controller.h"
#include "desktop/program.h"
#include "first_frame.h"

namespace {

constexpr std::chrono::milliseconds kWaitMs{30000};
constexpr int kPollMs = 20;

// The field in which a name is being typed into the open save dialog's list (a rename, a new folder's name), or
// nullptr.
QLineEdit* nameBeingTyped() {
  auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
  if (!editor || !dialog || !dialog->isAncestorOf(editor) || editor->objectName() == QLatin1String("fileNameEdit"))
    return nullptr;
  return editor;
}

// The values each row's role took, in order, keyed by another role of the row.
struct Recording {
  QPointer<QAbstractItemModel> model;
  int keyRole = -1;
  int valueRole = -1;
  std::map<QString, QStringList> values;

  void scan() {
    if (!model) return;
    for (int row = 0; row < model->rowCount(); ++row) {
      const QModelIndex index = model->index(row, 0);
      QStringList& seen = values[model->data(index, keyRole).toString()];
      const QString value = model->data(index, valueRole).toString();
      if (seen.isEmpty() || seen.last() != value) seen << value;
    }
  }
};

class Driver : public QObject {
 public:
  Driver(QQuickWindow* window, AppController* controller) : window_(window), controller_(controller) {
    input_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(input_, &QSocketNotifier::activated, this, [this] { readInput(); });
    poll_.setInterval(kPollMs);
    connect(&poll_, &QTimer::timeout, this, [this] { attempt(); });
    connect(window_, &QQuickWindow::frameSwapped, this, [this] {
      if (!firstFrameMs_) firstFrameMs_ = e2e::msSinceBenchStart();
    });
    window_->requestActivate();
    reply(QStringLiteral("ok ready"));
  }

 private:
  // One command in progress: tried until it answers (a value) or the deadline passes (then `why` is told).
  using Attempt = std::function<std::optional<QString>(QString& why)>;

  static void reply(QString text) {
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    std::fprintf(stdout, "driver: %s\n", text.toUtf8().constData());
    std::fflush(stdout);
  }

  void readInput() {
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      // The test went away: nothing will tell this program to quit any more.
      input_->setEnabled(false);
      QCoreApplication::exit(3);
      return;
    }
    buffer_.append(chunk, n);
    qsizetype end = 0;
    while ((end = buffer_.indexOf('\n')) >= 0) {
      lines_ << QString::fromUtf8(buffer_.left(end));
      buffer_.remove(0, end + 1);
    }
    next();
  }

  void next() {
    if (current_ || lines_.isEmpty()) return;
    const QString line = lines_.takeFirst();
    current_ = parse(line);
    if (!current_) {
      reply(QStringLiteral("fail cannot parse: ") + line);
      next();
      return;
    }
    deadline_ = QDeadlineTimer(quorl::base::testing::patient(kWaitMs));
    lastRect_ = QRectF();
    attempt();
  }

  void attempt() {
    if (!current_) return;
    QString why;
    if (std::optional<QString> answer = current_(why)) {
      finish(QStringLiteral("ok ") + *answer);
    } else if (deadline_.hasExpired()) {
      // On a loaded machine the awaited change may be queued already behind a long task of this thread (a
      // key derivation's result, a model's update): what is queued is handled and the command tried once
      // more before it fails.
      poll_.stop();
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      why.clear();
      if (std::optional<QString> late = current_(why)) {
        finish(QStringLiteral("ok ") + *late);
      } else {
        finish(QStringLiteral("fail ") + why);
      }
    } else if (!poll_.isActive()) {
      poll_.start();
    }
  }

  void finish(const QString& text) {
    poll_.stop();
    current_ = nullptr;
    reply(text);
    QTimer::singleShot(0, this, [this] { next(); });
  }

  // Splits off the first `count` words; the rest of the line is the last element.
  static QStringList split(const QString& line, int count) {
    QStringList parts;
    QString rest = line;
    for (int i = 0; i < count; ++i) {
      const qsizetype space = rest.indexOf(QLatin1Char(' '));
      if (space < 0) {
        parts << rest;
        rest.clear();
        break;
      }
      parts << rest.left(space);
      rest = rest.mid(space + 1);
    }
    parts << rest;
    return parts;
  }

  Attempt parse(const QString& line) {
    const QString verb = line.section(QLatin1Char(' '), 0, 0);
    const QStringList a = split(line, verb == QLatin1String("wait") ? 4 : verb == QLatin1String("record") ? 3 : 2);
    const QString name = a.value(1);
    if (verb == QLatin1String("click") && a.size() >= 2) return [=, this](QString& why) { return click(name, why); };
    if (verb == QLatin1String("rightclick") && a.size() >= 2) {
      return [=, this](QString& why) { return click(name, why, Qt::RightButton); };
    }
    if (verb == QLatin1String("gone") && a.size() >= 2) {
      return [=, this](QString& why) -> std::optional<QString> {
        auto* item = qobject_cast<QQuickItem*>(find(name));
        if (!item || !item->isVisible()) return QString();
        why = name + QStringLiteral(" is still shown");
        return std::nullopt;
      };
    }
    // Whether an element is shown now: answers at once, where `get` waits for the element to come.
    if (verb == QLatin1String("shown") && a.size() >= 2) {
      return [=, this](QString&) -> std::optional<QString> {
        auto* item = qobject_cast<QQuickItem*>(find(name));
        return item && item->isVisible() ? QStringLiteral("true") : QStringLiteral("false");
      };
    }
    if (verb == QLatin1String("where") && a.size() >= 2) {
      return [=, this](QString& why) -> std::optional<QString> {
        const std::optional<QPointF> centre = atRest(name, why);
        if (!centre) return std::nullopt;
        const QPoint inWindow = centre->toPoint();
        const QPoint global = window_->mapToGlobal(inWindow);
        return QStringLiteral("%1 %2 %3 %4").arg(global.x()).arg(global.y()).arg(inWindow.x()).arg(inWindow.y());
      };
    }
    if (verb == QLatin1String("dialog") || verb == QLatin1String("question")) {
      const bool asks = verb == QLatin1String("question");
      return [asks](QString& why) -> std::optional<QString> {
        QWidget* dialog = QApplication::activeModalWidget();
        auto* question = qobject_cast<QMessageBox*>(dialog);
        if (!dialog || !dialog->isVisible() || (asks && !question)) {
          why = asks ? QStringLiteral("no question is asked") : QStringLiteral("no dialog is open");
          return std::nullopt;
        }
        return asks ? question->text() : dialog->windowTitle();
      };
    }
    if (verb == QLatin1String("nodialog")) {
      return [](QString& why) -> std::optional<QString> {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (qobject_cast<QDialog*>(w) && w->isVisible()) {
            why = QStringLiteral("the dialog \"%1\" is still shown").arg(w->windowTitle());
            return std::nullopt;
          }
        }
        return QString();
      };
    }
    if (verb == QLatin1String("idlelock") && a.size() >= 2) {
      bool number = false;
      const int ms = name.toInt(&number);
      if (!number || ms <= 0) return nullptr;
      return [=, this](QString&) -> std::optional<QString> {
        controller_->setIdleLockMs(ms);
        return QString();
      };
    }
    if (verb == QLatin1String("savedialog") && a.size() >= 2) {
      const QString text = line.section(QLatin1Char(' '), 1);
      return [text](QString& why) -> std::optional<QString> {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        auto* field = dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
        if (!field || !field->isVisible()) {
          why = QStringLiteral("no save dialog is open");
          return std::nullopt;
        }
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
        return QString();
      };
    }
    if (verb == QLatin1String("widget") && a.size() >= 2) {
      return [=](QString& why) -> std::optional<QString> {
        QWidget* dialog = QApplication::activeModalWidget();
        auto* widget = dialog ? dialog->findChild<QWidget*>(name) : nullptr;
        if (!widget || !widget->isVisible()) {
          why = QStringLiteral("no widget %1 is shown").arg(name);
          return std::nullopt;
        }
        return screenPoint(widget->mapToGlobal(widget->rect().center()));
      };
    }
    if (verb == QLatin1String("row") && a.size() >= 2) {
      const QString text = line.section(QLatin1Char(' '), 1);
      return [text](QString& why) -> std::optional<QString> {
        why = QStringLiteral("no row %1 in the save dialog's list").arg(text);
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // The file list as it is shown: names only, or with details.
        auto* list = !dialog ? nullptr
                             : dialog->findChild<QAbstractItemView*>(dialog->viewMode() == QFileDialog::Detail
                                                                         ? QStringLiteral("treeView")
                                                                         : QStringLiteral("listView"));
        if (!list || !list->isVisible() || !list->model()) return std::nullopt;
        const QModelIndexList hits = list->model()->match(list->model()->index(0, 0, list->rootIndex()),
                                                          Qt::DisplayRole, text, 1, Qt::MatchExactly);
        const QRect rect = hits.isEmpty() ? QRect() : list->visualRect(hits.first());
        if (!rect.isValid() || !list->viewport()->rect().contains(rect.center())) return std::nullopt;
        return screenPoint(list->viewport()->mapToGlobal(rect.center()));
      };
    }
    if (verb == QLatin1String("entry") && a.size() >= 2) {
      const QString text = line.section(QLatin1Char(' '), 1);
      return [text](QString& why) -> std::optional<QString> {
        QWidget* popup = QApplication::activePopupWidget();
        why = QStringLiteral("no entry %1 in an open popup (%2)")
                  .arg(text, popup ? QString::fromLatin1(popup->metaObject()->className()) : QStringLiteral("none"));
        if (auto* menu = qobject_cast<QMenu*>(popup)) {
          QStringList entries;
          for (QAction* action : menu->actions()) {
            const QString shown = QString(action->text()).remove(QLatin1Char('&'));
            if ((shown == text || action->objectName() == text) && action->isEnabled())
              return screenPoint(menu->mapToGlobal(menu->actionGeometry(action).center()));
            entries << shown + (action->isEnabled() ? QString() : QStringLiteral(" (off)"));
          }
          why += QStringLiteral(": the menu holds ") + entries.join(QStringLiteral(", "));
          return std::nullopt;
        }
        auto* list = popup ? popup->findChild<QAbstractItemView*>() : nullptr;
        if (!list || !list->model()) return std::nullopt;
        for (int row = 0; row < list->model()->rowCount(); ++row) {
          const QModelIndex index = list->model()->index(row, 0);
          if (!index.data().toString().endsWith(text)) continue;
          const QRect rect = list->visualRect(index);
          if (rect.isValid()) return screenPoint(list->viewport()->mapToGlobal(rect.center()));
        }
        return std::nullopt;
      };
    }
    if (verb == QLatin1String("editing")) {
      return [](QString& why) -> std::optional<QString> {
        QLineEdit* editor = nameBeingTyped();
        if (!editor) {
          why = QStringLiteral("no name is being typed into the save dialog's list");
          return std::nullopt;
        }
        return editor->text();
      };
    }
    if (verb == QLatin1String("typing")) {
      return [](QString&) -> std::optional<QString> {
        QLineEdit* editor = nameBeingTyped();
        return editor ? editor->text() : QString();
      };
    }
    // Its own wait rather than `editing` failing: a wait fails only at the test's deadline, long after an idle
    // lock would have closed the dialog.
    if (verb == QLatin1String("noediting")) {
      return [](QString& why) -> std::optional<QString> {
        if (!qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
          why = QStringLiteral("no save dialog is open");
          return std::nullopt;
        }
        if (QLineEdit* editor = nameBeingTyped()) {
          why = QStringLiteral("the name \"%1\" is still being typed into the save dialog's list").arg(editor->text());
          return std::nullopt;
        }
        return QString();
      };
    }
    if (verb == QLatin1String("sync")) {
      return [](QString&) -> std::optional<QString> {
        QGuiApplication::sync();
        return QString();
      };
    }
    if (verb == QLatin1String("pixel") && a.size() == 3) {
      bool xOk = false, yOk = false;
      const QPoint at(a[1].toInt(&xOk), a[2].toInt(&yOk));
      if (!xOk || !yOk) return nullptr;
      return [=, this](QString& why) -> std::optional<QString> {
        const QImage shown = window_->grabWindow();
        const QPoint scaled = (QPointF(at) * shown.devicePixelRatio()).toPoint();
        if (!shown.rect().contains(scaled)) {
          why = QStringLiteral("%1,%2 lies outside the window").arg(at.x()).arg(at.y());
          return std::nullopt;
        }
        return shown.pixelColor(scaled).name();
      };
    }
    if (verb == QLatin1String("firstframe")) {
      return [this](QString& why) -> std::optional<QString> {
        why = QStringLiteral("no frame shown yet");
        if (!firstFrameMs_) return std::nullopt;
        return QString::number(*firstFrameMs_, 'f', 1);
      };
    }
    if (verb == QLatin1String("focused")) {
      return [this](QString&) -> std::optional<QString> {
        QQuickItem* item = window_->activeFocusItem();
        while (item && item->objectName().isEmpty()) item = item->parentItem();
        return item ? item->objectName() : QString();
      };
    }
    if ((verb == QLatin1String("type") || verb == QLatin1String("fill")) && a.size() == 3) {
      const bool clear = verb == QLatin1String("fill");
      const QString text = a[2];
      return [=, this](QString& why) { return type(name, text, clear, why); };
    }
    if (verb == QLatin1String("key") && a.size() == 3) {
      static const std::map<QString, Qt::Key> keys{{QStringLiteral("Return"), Qt::Key_Return},
                                                   {QStringLiteral("Escape"), Qt::Key_Escape},
                                                   {QStringLiteral("Tab"), Qt::Key_Tab}};
      auto it = keys.find(a[2]);
      if (it == keys.end()) return nullptr;
      const Qt::Key key = it->second;
      return [=, this](QString& why) -> std::optional<QString> {
        QQuickItem* item = focus(name, why);
        if (!item) return std::nullopt;
        QTest::keyClick(window_, key);
        return QString();
      };
    }
    if (verb == QLatin1String("get") && a.size() == 3) {
      const QString prop = a[2];
      return [=, this](QString& why) -> std::optional<QString> {
        QObject* owner = nullptr;
        const QVariant value = read(name, prop, why, &owner);
        if (!owner) return std::nullopt;
        return text(value);
      };
    }
    if (verb == QLatin1String("wait") && a.size() == 5) return compare(name, a[2], a[3], a[4]);
    if (verb == QLatin1String("names") && a.size() >= 2) {
      bool number = false;
      const int count = a.size() == 3 && !a[2].isEmpty() ? a[2].toInt(&number) : 1;
      if (a.size() == 3 && !a[2].isEmpty() && !number) return nullptr;
      return [=, this](QString& why) -> std::optional<QString> {
        QStringList hits;
        collect(rootItem(), name, hits);
        for (QObject* o : window_->findChildren<QObject*>()) {
          if (o->objectName().startsWith(name) && !hits.contains(o->objectName())) hits << o->objectName();
        }
        why = QStringLiteral("%1 of %2 elements named %3*: %4")
                  .arg(hits.size())
                  .arg(count)
                  .arg(name, hits.join(QLatin1Char(' ')));
        if (hits.size() < count) return std::nullopt;
        return hits.join(QLatin1Char(' '));
      };
    }
    if (verb == QLatin1String("record") && a.size() == 4) {
      const QString keyRole = a[2], valueRole = a[3];
      return [=, this](QString& why) { return record(name, keyRole, valueRole, why); };
    }
    if (verb == QLatin1String("count") && a.size() == 3) {
      const QString prop = a[2];
      return [=, this](QString& why) { return count(name, prop, why); };
    }
    if (verb == QLatin1String("counted") && a.size() == 3) {
      const QString key = name + QLatin1Char(' ') + a[2];
      return [=, this](QString& why) -> std::optional<QString> {
        auto it = counters_.find(key);
        if (it == counters_.end()) {
          why = QStringLiteral("nothing counted for ") + key;
          return std::nullopt;
        }
        return QString::number(it->second->count());
      };
    }
    if (verb == QLatin1String("history") && a.size() >= 2) {
      return [=, this](QString& why) -> std::optional<QString> {
        auto it = recordings_.find(name);
        if (it == recordings_.end()) {
          why = QStringLiteral("nothing recorded for ") + name;
          return std::nullopt;
        }
        it->second->scan();
        QStringList rows;
        for (const auto& [key, values] : it->second->values)
          rows << key + QLatin1Char('=') + values.join(QLatin1Char(','));
        return rows.join(QLatin1Char(' '));
      };
    }
    return nullptr;
  }

  static QString screenPoint(QPoint global) { return QStringLiteral("%1 %2").arg(global.x()).arg(global.y()); }

  QQuickItem* rootItem() const {
    QQuickItem* root = window_->contentItem();
    while (root->parentItem()) root = root->parentItem();
    return root;
  }

  static QObject* findIn(QQuickItem* item, const QString& name, bool shownOnly) {
    if (item->objectName() == name && (!shownOnly || item->isVisible())) return item;
    for (QQuickItem* child : item->childItems()) {
      if (QObject* hit = findIn(child, name, shownOnly)) return hit;
    }
    return nullptr;
  }

  static void collect(QQuickItem* item, const QString& prefix, QStringList& hits) {
    if (item->objectName().startsWith(prefix) && !hits.contains(item->objectName())) hits << item->objectName();
    for (QQuickItem* child : item->childItems()) collect(child, prefix, hits);
  }

  // The visual tree first (pages, list rows, open popups), a shown element before a hidden one of the same name
  // (a hidden copy of a control, a row that the list keeps out of view), then the objects of closed popups.
  QObject* find(const QString& name) const {
    if (QObject* hit = findIn(rootItem(), name, true)) return hit;
    if (QObject* hit = findIn(rootItem(), name, false)) return hit;
    return window_->findChild<QObject*>(name);
  }

  QVariant read(const QString& name, const QString& prop, QString& why, QObject** owner) const {
    QObject* item = find(name);
    if (!item) {
      why = QStringLiteral("no element named ") + name;
      return {};
    }
    for (QObject* o = item; o; o = parentOf(o)) {
      // The element's own context resolves attached properties (`ToolTip.…`) by the types it imports.
      QQmlProperty property(o, prop, qmlContext(o));
      if (property.isValid()) {
        *owner = o;
        return property.read();
      }
    }
    why = QStringLiteral("%1 has no property %2").arg(name, prop);
    return {};
  }

  static QObject* parentOf(QObject* o) {
    if (auto* item = qobject_cast<QQuickItem*>(o); item && item->parentItem()) return item->parentItem();
    return o->parent();
  }

  // Plain values as text; maps and lists (also from the screens' script values) as compact JSON.
  static QString text(QVariant value) {
    if (value.metaType() == QMetaType::fromType<QJSValue>()) value = value.value<QJSValue>().toVariant();
    if (value.canConvert<QString>()) return value.toString();
    const QJsonDocument json = QJsonDocument::fromVariant(value);
    if (!json.isNull()) return QString::fromUtf8(json.toJson(QJsonDocument::Compact));
    return QString::fromLatin1(value.typeName() ? value.typeName() : "null");
  }

  Attempt compare(const QString& name, const QString& prop, const QString& op, const QString& value) {
    if (op != QLatin1String("=") && op != QLatin1String("!=") && op != QLatin1String("~")) return nullptr;
    const QRegularExpression pattern(op == QLatin1String("~") ? value : QString());
    if (!pattern.isValid()) return nullptr;
    return [=, this](QString& why) -> std::optional<QString> {
      QObject* owner = nullptr;
      const QVariant current = read(name, prop, why, &owner);
      if (!owner) return std::nullopt;
      const QString got = text(current);
      const bool holds = op == QLatin1String("=")    ? got == value
                         : op == QLatin1String("!=") ? got != value
                                                     : pattern.match(got).hasMatch();
      why = QStringLiteral("%1.%2 is \"%3\", wanted %4 \"%5\"").arg(name, prop, got, op, value);
      if (!holds) return std::nullopt;
      return got;
    };
  }

  QQuickItem* usable(const QString& name, QString& why) const {
    auto* item = qobject_cast<QQuickItem*>(find(name));
    if (!item) {
      why = QStringLiteral("no element named ") + name;
    } else if (!item->isVisible()) {
      why = name + QStringLiteral(" is not visible");
    } else if (!item->isEnabled()) {
      why = name + QStringLiteral(" is disabled");
    } else {
      return item;
    }
    return nullptr;
  }

  QQuickItem* focus(const QString& name, QString& why) {
    QQuickItem* item = usable(name, why);
    if (!item) return nullptr;
    item->forceActiveFocus();
    if (!item->hasActiveFocus()) {
      why = name + QStringLiteral(" does not take the keyboard focus");
      return nullptr;
    }
    return item;
  }

  // The middle of an element that stands still on a shown window: laid out, and not moving (a drawer sliding
  // in, a dialog fading in) between two looks a poll apart.
  std::optional<QPointF> atRest(const QString& name, QString& why) {
    QQuickItem* item = usable(name, why);
    if (!item) return std::nullopt;
    const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const bool still = rect == lastRect_;
    lastRect_ = rect;
    if (!window_->isExposed() || rect.isEmpty() || !still) {
      why = QStringLiteral("%1 is not shown at rest").arg(name);
      return std::nullopt;
    }
    const QPointF centre = rect.center();
    if (!QRectF(QPointF(0, 0), QSizeF(window_->size())).contains(centre)) {
      why = name + QStringLiteral(" lies outside the window");
      return std::nullopt;
    }
    return centre;
  }

  std::optional<QString> click(const QString& name, QString& why, Qt::MouseButton button = Qt::LeftButton) {
    const std::optional<QPointF> centre = atRest(name, why);
    if (!centre) return std::nullopt;
    std::fprintf(stderr, "driver: click %s at %g,%g\n", qPrintable(name), centre->x(), centre->y());
    QTest::mouseClick(window_, button, Qt::NoModifier, centre->toPoint());
    return QString();
  }

  std::optional<QString> type(const QString& name, const QString& text, bool clear, QString& why) {
    if (!focus(name, why)) return std::nullopt;
    if (clear) {
      QTest::keyClick(window_, Qt::Key_A, Qt::ControlModifier);
      QTest::keyClick(window_, Qt::Key_Backspace);
    }
    for (QChar c : text) QTest::keyClick(window_, c.toLatin1());  // the test types plain ASCII
    return QString();
  }

  std::optional<QString> record(const QString& name, const QString& keyRole, const QString& valueRole, QString& why) {
    QObject* owner = nullptr;
    const QVariant model = read(name, QStringLiteral("model"), why, &owner);
    if (!owner) return std::nullopt;
    auto* m = qobject_cast<QAbstractItemModel*>(model.value<QObject*>());
    if (!m) {
      why = name + QStringLiteral(" has no item model");
      return std::nullopt;
    }
    auto rec = std::make_unique<Recording>();
    rec->model = m;
    const auto roles = m->roleNames();
    rec->keyRole = roles.key(keyRole.toUtf8(), -1);
    rec->valueRole = roles.key(valueRole.toUtf8(), -1);
    if (rec->keyRole < 0 || rec->valueRole < 0) {
      why = QStringLiteral("the model of %1 lacks the role %2 or %3").arg(name, keyRole, valueRole);
      return std::nullopt;
    }
    Recording* r = rec.get();
    connect(m, &QAbstractItemModel::rowsInserted, this, [r] { r->scan(); });
    connect(m, &QAbstractItemModel::dataChanged, this, [r] { r->scan(); });
    connect(m, &QAbstractItemModel::modelReset, this, [r] { r->scan(); });
    r->scan();
    recordings_[name] = std::move(rec);
    return QString();
  }

  // Counts the notifications of a property of the element, or of an object that a path of properties leads to.
  std::optional<QString> count(const QString& name, const QString& prop, QString& why) {
    QObject* target = find(name);
    if (!target) {
      why = QStringLiteral("no element named ") + name;
      return std::nullopt;
    }
    const QStringList path = prop.split(QLatin1Char('.'));
    for (qsizetype i = 0; target && i + 1 < path.size(); ++i)
      target = target->property(path[i].toUtf8().constData()).value<QObject*>();
    const QMetaObject* meta = target ? target->metaObject() : nullptr;
    const int index = meta ? meta->indexOfProperty(path.last().toUtf8().constData()) : -1;
    if (index < 0 || !meta->property(index).hasNotifySignal()) {
      why = QStringLiteral("%1 has no property %2 that tells its changes").arg(name, prop);
      return std::nullopt;
    }
    counters_[name + QLatin1Char(' ') + prop] =
        std::make_unique<QSignalSpy>(target, meta->property(index).notifySignal());
    return QString();
  }

  QQuickWindow* window_;
  AppController* controller_;
  QSocketNotifier* input_;
  QByteArray buffer_;
  QStringList lines_;
  Attempt current_;
  QDeadlineTimer deadline_;
  QTimer poll_;
  QRectF lastRect_;  // where the element to click was at the previous attempt
  std::optional<double> firstFrameMs_;
  std::map<QString, std::unique_ptr<Recording>> recordings_;
  std::map<QString, std::unique_ptr<QSignalSpy>> counters_;
};

}  // namespace

int main(int argc, char** argv) {
  quorl::desktop::ProgramOptions options;
  options.coreLibrary = QStringLiteral(QUORL_CORE_LIBRARY);
  options.testBuild = true;
  std::unique_ptr<Driver> driver;
  options.onLoaded = [&driver](QQmlApplicationEngine& engine, AppController* controller) {
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    if (!controller || !window) {
      std::fputs("driver: fail the main window did not load\n", stdout);
      std::fflush(stdout);
      QTimer::singleShot(0, [] { QCoreApplication::exit(2); });
      return;
    }
    driver = std::make_unique<Driver>(window, controller);
  };
  // The driver goes with the screens it points into, before the engine.
  options.onShutdownStep = [&driver](const char* step) {
    if (std::string_view(step) == "settings") driver.reset();
  };
  return quorl::desktop::runProgram(argc, argv, options);
}
