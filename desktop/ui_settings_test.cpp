/*
 * Runs UiSettings on temporary settings files and checks it through its getters, its signals, the
 * file as a second QSettings reads it, and the application's translate function. The engine is
 * null throughout, so no screens are retranslated. Translators and the palette belong to the whole
 * application: the destructor of each UiSettings takes its translators out again, and the palette
 * test puts the first palette back.
 */
#include <QPalette>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "desktop/testing/test_support.h"
#include "desktop/ui_settings.h"

using namespace testing;

class UiSettingsTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  int round_ = 0;

  // A fresh settings file holding the given keys.
  QString store(const QVariantMap& values) {
    // The counter goes up before use (ui1.ini, ui2.ini, ...), so no test reads values left by an
    // earlier one.
    const QString path = dir_.filePath(QStringLiteral("ui%1.ini").arg(++round_));
    // Going out of scope writes the file, so the values are there when UiSettings opens it.
    QSettings s(path, QSettings::IniFormat);
    for (auto it = values.begin(); it != values.end(); ++it) s.setValue(it.key(), it.value());
    return path;
  }

 private Q_SLOTS:
  void storedValues_data() {
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QString>("forced");
    QTest::addColumn<QString>("theme");
    QTest::addColumn<bool>("followSystem");
    QTest::addColumn<QString>("language");
    QTest::newRow("nothing stored") << QVariantMap{} << ""
                                    << "blue" << false << "zh";
    QTest::newRow("stored") << QVariantMap{{"ui/theme", "purple"}, {"ui/followSystem", true}, {"ui/language", "en"}}
                            << ""
                            << "purple" << true << "en";
    // Neither value matches the accepted lists exactly, so both fall back to the defaults.
    QTest::newRow("letter case differs") << QVariantMap{{"ui/theme", "Dark"}, {"ui/language", "EN"}} << ""
                                         << "blue" << false << "zh";
    QTest::newRow("forced language") << QVariantMap{{"ui/language", "zh"}} << "en"
                                     << "blue" << false << "en";
    // An unaccepted forced code is ignored, so the stored "en" wins over both "fr" and the default
    // "zh".
    QTest::newRow("forced, not accepted") << QVariantMap{{"ui/language", "en"}} << "fr"
                                          << "blue" << false << "en";
  }
  void storedValues() {
    QFETCH(QVariantMap, stored);
    QFETCH(QString, forced);
    QFETCH(QString, theme);
    QFETCH(bool, followSystem);
    QFETCH(QString, language);
    UiSettings ui(nullptr, store(stored), forced);
    QCOMPARE(ui.theme(), theme);
    QCOMPARE(ui.followSystem(), followSystem);
    QCOMPARE(ui.language(), language);
    QCOMPARE(ui.appName(), QString("tessik"));
  }

  void changesAreStoredAndSignalled() {
    const QString path = store({});
    UiSettings ui(nullptr, path, QString());
    QSignalSpy theme(&ui, &UiSettings::themeChanged);
    QSignalSpy language(&ui, &UiSettings::languageChanged);
    // These three calls must return early, with no signal.
    ui.setTheme("blue");   // the current value
    ui.setTheme("green");  // not a theme
    ui.setLanguage("fr");
    QCOMPARE(theme.count(), 0);
    QCOMPARE(language.count(), 0);
    ui.setTheme("dark");
    ui.setFollowSystem(true);
    // The repeat changes nothing, so the theme signal counts one for "dark" and one for the first
    // of these calls.
    ui.setFollowSystem(true);
    ui.setLanguage("en");
    QCOMPARE(theme.count(), 2);  // followSystem shares the theme's signal
    QCOMPARE(language.count(), 1);
    // QSettings objects on the same file share their values within a process, so this one sees the
    // changes while ui is still alive.
    QSettings check(path, QSettings::IniFormat);
    QCOMPARE(check.value("ui/theme").toString(), QString("dark"));
    QCOMPARE(check.value("ui/followSystem").toBool(), true);
    QCOMPARE(check.value("ui/language").toString(), QString("en"));
  }

  void forcedLanguageIsNeverWritten() {
    const QString path = store({});
    UiSettings ui(nullptr, path, "en");
    // Forced to "en", so "zh" is a real change and gets past the early return; only the forced
    // flag keeps it out of the file.
    ui.setLanguage("zh");
    QCOMPARE(ui.language(), QString("zh"));
    QVERIFY(!QSettings(path, QSettings::IniFormat).contains("ui/language"));
  }

  // One catalogue at a time; texts the controller already made keep their language.
  void switchingLanguages() {
    ControllerFixture f;
    UiSettings ui(nullptr, store({}), QString());
    // The constructor installs nothing, so without this call the error below would be in the
    // English of the source.
    ui.applyLanguage();
    QVERIFY(ui.translator());
    // An empty password makes the controller produce its error text now, in Chinese.
    f.app->unlock("");
    QCOMPARE(f.app->unlockError(), QString::fromUtf8("需要密码"));

    ui.setLanguage("en");
    // The text is a finished string by now, so a new catalogue does not alter it.
    QCOMPARE(f.app->unlockError(), QString::fromUtf8("需要密码"));
    QCOMPARE(QCoreApplication::translate("AppController", "password required"), QString("password required"));
    // The singular comes from the English catalogue; the source text alone would keep
    // "attempt(s)".
    QCOMPARE(QCoreApplication::translate("AppController", "Wrong password, %n attempt(s) left", nullptr, 1),
             QString("Wrong password, 1 attempt left"));
    // Switching back and forth would leave stale catalogues behind if applyLanguage() did not
    // remove the old one first.
    ui.setLanguage("zh");
    ui.setLanguage("en");
    ui.setLanguage("zh");
    QCOMPARE(QCoreApplication::translate("AppController", "password required"), QString::fromUtf8("需要密码"));
    // With Chinese active this text falls back to the source with only %n filled in. "1 attempt
    // left" here would mean that the English catalogue was still installed.
    QCOMPARE(QCoreApplication::translate("AppController", "Wrong password, %n attempt(s) left", nullptr, 1),
             QString("Wrong password, 1 attempt(s) left"));
  }

  // Qt's own texts, such as the file dialogs' buttons, follow the language as well.
  void qtTextsFollowTheLanguage() {
    UiSettings ui(nullptr, store({}), QString("zh"));
    ui.applyLanguage();
    // Passes only where Qt's own qt_zh_CN catalogue is found in its translations directory.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString::fromUtf8("取消"));
    ui.setLanguage("en");
    // With that catalogue removed, the lookup returns the source text.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString("Cancel"));
  }

  void followsTheSystemPalette() {
    UiSettings ui(nullptr, store({}), QString());
    const QPalette original = QGuiApplication::palette();
    QSignalSpy changed(&ui, &UiSettings::systemDarkChanged);
    // Only the two colours that the dark check compares are changed; here their lightness is 32
    // against 240.
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor("#202020"));
    dark.setColor(QPalette::WindowText, QColor("#f0f0f0"));
    QGuiApplication::setPalette(dark);
    // Retries while events are processed, since the palette change may reach the filter later.
    QTRY_VERIFY(ui.systemDark());
    QPalette light = original;
    light.setColor(QPalette::Window, QColor("#ffffff"));
    light.setColor(QPalette::WindowText, QColor("#000000"));
    QGuiApplication::setPalette(light);
    QTRY_VERIFY(!ui.systemDark());
    // One signal for light to dark and one for the way back, which takes a light palette at the
    // start.
    QCOMPARE(changed.count(), 2);
    QGuiApplication::setPalette(original);
  }
};

// The palette calls need a GUI application object, which this main function creates before the
// tests run.
QTEST_MAIN(UiSettingsTest)
#include "ui_settings_test.moc"
