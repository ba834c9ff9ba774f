#pragma once
// The pages of the program's window and the sheets over the main page. The controller keeps them as these
// enums; the screens see each as its name (the `page` and `subPage` texts), which these tables give. The
// screens' side of the same names is the shared instance `Pages` of the screen module.
//
//   Page p = pageFromName(u"register").value_or(Page::Welcome);  // Page::Register
//   pageName(Page::SetPassword);                                  // "setpw"

#include <QString>
#include <QStringView>
#include <optional>

namespace quorl::desktop {

enum class Page { Welcome, Server, Register, Login, SetPassword, Unlock, Wiped, Main };
enum class SubPage { None, NewChat, NewGroup, Devices, Settings };

QString pageName(Page page);
// The page of a name; nothing for an unknown one.
std::optional<Page> pageFromName(QStringView name);
// The empty text for SubPage::None.
QString subPageName(SubPage subPage);

}  // namespace quorl::desktop
