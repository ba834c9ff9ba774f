/*
 * Loads the theme, dark-mode and language choices when built, then writes accepted changes back to
 * the store, except a language change while one is forced, and signals them. Construction installs
 * no translations: applyLanguage() has to be called once for the starting language, after which
 * setLanguage() calls it on each change. An event filter on the application keeps the dark flag in
 * step with the palette.
 */
#include "desktop/ui_settings.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>
#include <QSettings>
#include <QLibraryInfo>
#include <QTranslator>

namespace {

const QString kThemeKey = QStringLiteral("ui/theme");
const QString kFollowKey = QStringLiteral("ui/followSystem");
const QString kLanguageKey = QStringLiteral("ui/language");

// Dark when the palette draws light text on a darker window.
bool paletteIsDark() {
  const QPalette p = QGuiApplication::palette();
  // Equal lightness counts as light; #202020 behind #f0f0f0 gives 32 < 240, so dark.
  return p.color(QPalette::Window).lightness() < p.color(QPalette::WindowText).lightness();
}

}  // namespace

const QStringList& UiSettings::validThemes() {
  static const QStringList themes{"blue", "purple", "gray", "dark"};
  return themes;
}

const QStringList& UiSettings::validLanguages() {
  static const QStringList languages{"zh", "en"};
  return languages;
}

UiSettings::UiSettings(QQmlEngine* engine, const QString& settingsPath, const QString& forcedLanguage, QObject* parent)
    : QObject(parent),
      engine_(engine),
      store_(settingsPath.isEmpty() ? new QSettings() : new QSettings(settingsPath, QSettings::IniFormat)) {
  const QString theme = store_->value(kThemeKey).toString();
  // A missing or unknown value keeps the member's default; the match is case-sensitive, so "Dark"
  // leaves "blue".
  if (validThemes().contains(theme)) theme_ = theme;
  followSystem_ = store_->value(kFollowKey, false).toBool();
  const QString language = store_->value(kLanguageKey).toString();
  if (validLanguages().contains(language)) language_ = language;
  if (validLanguages().contains(forcedLanguage)) {
    language_ = forcedLanguage;
    languageForced_ = true;
  }
  // Read before the filter goes in, so the first palette event is compared with the real starting
  // state.
  systemDark_ = paletteIsDark();
  if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
}

UiSettings::~UiSettings() {
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
  for (QTranslator* t : {translator_, qtTranslator_}) {
    if (!t) continue;
    QCoreApplication::removeTranslator(t);
    delete t;
  }
  // It has no parent, so it is freed here; pending values are written as it goes.
  delete store_;
}

QString UiSettings::appName() const { return QStringLiteral("tessik"); }

void UiSettings::setTheme(const QString& value) {
  if (!validThemes().contains(value) || value == theme_) return;
  theme_ = value;
  store_->setValue(kThemeKey, value);
  Q_EMIT themeChanged();
}

void UiSettings::setFollowSystem(bool value) {
  if (value == followSystem_) return;
  followSystem_ = value;
  store_->setValue(kFollowKey, value);
  Q_EMIT themeChanged();
}

void UiSettings::setLanguage(const QString& value) {
  if (!validLanguages().contains(value) || value == language_) return;
  language_ = value;
  // A forced language can still be changed for this run, but the stored choice stays untouched.
  if (!languageForced_) store_->setValue(kLanguageKey, value);
  // Done before the signal, so that slots reading translated text get the new language.
  applyLanguage();
  Q_EMIT languageChanged();
}

void UiSettings::applyLanguage() {
  // Qt searches all installed translators, so an old one left in would answer for texts the new
  // one lacks. The null also stands if the load below fails.
  if (translator_) {
    QCoreApplication::removeTranslator(translator_);
    delete translator_;
    translator_ = nullptr;
  }
  // Qt's own texts (the file dialogs' buttons and columns) follow the language too; English needs none.
  if (qtTranslator_) {
    QCoreApplication::removeTranslator(qtTranslator_);
    delete qtTranslator_;
    qtTranslator_ = nullptr;
  }
  if (language_ == QLatin1String("zh")) {
    auto* qt = new QTranslator;
    if (qt->load(QStringLiteral("qt_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QCoreApplication::installTranslator(qt);
      qtTranslator_ = qt;
    } else {
      delete qt;
    }
  }
  // English has a catalogue too, for plural forms: with n = 1, "%n attempt(s) left" becomes "1
  // attempt left".
  const QString catalogue =
      language_ == QLatin1String("zh") ? QStringLiteral(":/i18n/quorl_zh_CN.qm") : QStringLiteral(":/i18n/quorl_en.qm");
  auto* translator = new QTranslator;
  if (translator->load(catalogue)) {
    QCoreApplication::installTranslator(translator);
    translator_ = translator;
  } else {
    delete translator;
  }
  if (engine_) engine_->retranslate();
}

bool UiSettings::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application also sees events for other objects; only the application's own
  // palette change counts.
  if (event->type() == QEvent::ApplicationPaletteChange && watched == QCoreApplication::instance()) {
    updateSystemDark();
  }
  return QObject::eventFilter(watched, event);
}

void UiSettings::updateSystemDark() {
  const bool dark = paletteIsDark();
  if (dark == systemDark_) return;
  systemDark_ = dark;
  Q_EMIT systemDarkChanged();
}
