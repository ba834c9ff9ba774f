#include "desktop/pages.h"

#include <array>
#include <utility>

namespace quorl::desktop {
namespace {

constexpr std::array<std::pair<Page, const char16_t*>, 8> kPageNames{{
    {Page::Welcome, u"welcome"},
    {Page::Server, u"server"},
    {Page::Register, u"register"},
    {Page::Login, u"login"},
    {Page::SetPassword, u"setpw"},
    {Page::Unlock, u"unlock"},
    {Page::Wiped, u"wiped"},
    {Page::Main, u"main"},
}};

constexpr std::array<std::pair<SubPage, const char16_t*>, 5> kSubPageNames{{
    {SubPage::None, u""},
    {SubPage::NewChat, u"newchat"},
    {SubPage::NewGroup, u"newgroup"},
    {SubPage::Devices, u"devices"},
    {SubPage::Settings, u"settings"},
}};

}  // namespace

QString pageName(Page page) {
  for (const auto& [value, name] : kPageNames) {
    if (value == page) return QString::fromUtf16(name);
  }
  return QString();
}

std::optional<Page> pageFromName(QStringView name) {
  for (const auto& [value, text] : kPageNames) {
    if (name == QStringView(text)) return value;
  }
  return std::nullopt;
}

QString subPageName(SubPage subPage) {
  for (const auto& [value, name] : kSubPageNames) {
    if (value == subPage) return QString::fromUtf16(name);
  }
  return QString();
}

}  // namespace quorl::desktop
