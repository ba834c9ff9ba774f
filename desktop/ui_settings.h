#pragma once
// The desktop program's own settings (colour theme, dark-mode following, interface language), kept in the
// platform's settings store and published to the screens as `ui`.

#include <QObject>
#include <QString>
#include <QStringList>

class QQmlEngine;
class QSettings;
class QTranslator;

class UiSettings : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString theme READ theme WRITE setTheme NOTIFY themeChanged)
  Q_PROPERTY(bool followSystem READ followSystem WRITE setFollowSystem NOTIFY themeChanged)
  Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
  Q_PROPERTY(QString appName READ appName CONSTANT)
  // Whether the platform shows a dark colour scheme, judged from the application palette (this toolkit
  // version has no colour-scheme hint); follows palette changes while the program runs.
  Q_PROPERTY(bool systemDark READ systemDark NOTIFY systemDarkChanged)

 public:
  static const QStringList& validThemes();
  static const QStringList& validLanguages();

  // An empty settingsPath uses the platform's store for the application's names; a forcedLanguage that is
  // an accepted code replaces the stored one and keeps later changes from being written.
  UiSettings(QQmlEngine* engine, const QString& settingsPath, const QString& forcedLanguage, QObject* parent = nullptr);
  ~UiSettings() override;

  QString theme() const { return theme_; }
  bool followSystem() const { return followSystem_; }
  QString language() const { return language_; }
  QString appName() const;
  bool systemDark() const { return systemDark_; }

  void setTheme(const QString& value);
  void setFollowSystem(bool value);
  void setLanguage(const QString& value);

  // Installs the catalogue of the current language and retranslates the screens.
  void applyLanguage();

  // The catalogue installed in the application; null when none.
  const QTranslator* translator() const { return translator_; }

  bool eventFilter(QObject* watched, QEvent* event) override;

 Q_SIGNALS:
  void themeChanged();
  void languageChanged();
  void systemDarkChanged();

 private:
  void updateSystemDark();

  QQmlEngine* engine_;
  QSettings* store_;
  QTranslator* translator_ = nullptr;
  QTranslator* qtTranslator_ = nullptr;  // Qt's own catalogue
  QString theme_ = QStringLiteral("blue");
  bool followSystem_ = false;
  QString language_ = QStringLiteral("zh");
  bool languageForced_ = false;
  bool systemDark_ = false;
};
