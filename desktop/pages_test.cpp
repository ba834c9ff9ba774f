#include "desktop/pages.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <cstdlib>

namespace quorl::desktop {
namespace {

constexpr Page kAllPages[] = {Page::Welcome,     Page::Server, Page::Register, Page::Login,
                              Page::SetPassword, Page::Unlock, Page::Wiped,    Page::Main};
constexpr SubPage kAllSubPages[] = {SubPage::None, SubPage::NewChat, SubPage::NewGroup, SubPage::Devices,
                                    SubPage::Settings};

TEST(Pages, NamesAreDistinctAndReadBack) {
  QSet<QString> seen;
  for (Page page : kAllPages) {
    const QString name = pageName(page);
    ASSERT_FALSE(name.isEmpty());
    EXPECT_FALSE(seen.contains(name)) << name.toStdString();
    seen.insert(name);
    EXPECT_EQ(pageFromName(name), page) << name.toStdString();
  }
  EXPECT_EQ(pageName(Page::SetPassword), QStringLiteral("setpw"));
  for (const char16_t* unknown : {u"", u"Main", u"settings", u"main "}) {
    EXPECT_EQ(pageFromName(unknown), std::nullopt);
  }
  EXPECT_EQ(subPageName(SubPage::None), QString());
  EXPECT_EQ(subPageName(SubPage::NewChat), QStringLiteral("newchat"));
}

// The screens compare app.page and app.subPage with the names of their shared instance Pages: it must hold
// exactly the names the controller gives.
TEST(Pages, ScreensKnowTheSameNames) {
  const char* root = std::getenv("QUORL_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  QFile file(QString::fromUtf8(root) + QStringLiteral("/qt/qml/Quorl/Pages.qml"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  QSet<QString> screens;
  const QRegularExpression name(QStringLiteral(R"re(readonly property string \w+: "([a-z]*)")re"));
  for (auto it = name.globalMatch(text); it.hasNext();) screens.insert(it.next().captured(1));

  QSet<QString> controller;
  for (Page page : kAllPages) controller.insert(pageName(page));
  for (SubPage subPage : kAllSubPages) controller.insert(subPageName(subPage));
  EXPECT_EQ(screens, controller);
}

}  // namespace
}  // namespace quorl::desktop
