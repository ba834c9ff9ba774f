import QtQuick
import QtQuick.Controls

// The program's window: shows the one page that the controller names in app.page, and owns the quit and
// permanent sign-out confirmations.
ApplicationWindow {
    id: window

    width: 1040
    height: 680
    minimumWidth: 720
    minimumHeight: 480
    visible: true
    title: ui.appName
    color: Theme.bg

    palette.window: Theme.bg
    palette.windowText: Theme.fg
    palette.base: Theme.field
    palette.text: Theme.fg
    palette.button: Theme.field
    palette.buttonText: Theme.fg
    palette.highlight: Theme.primary
    palette.highlightedText: Theme.inkPrimary
    palette.toolTipBase: Theme.dark ? "#2b3a4a" : "#333a44"
    palette.toolTipText: "#ffffff"
    palette.mid: Theme.line
    palette.light: Theme.hover
    palette.midlight: Theme.soft
    palette.dark: Theme.line
    palette.shadow: "#000000"
    palette.placeholderText: Theme.muted

    function confirmQuit() { quitDialog.open() }
    function confirmResetAccount() { resetDialog.open() }

    // The page component for a value of app.page; unknown values show the welcome page.
    function pageFor(page) {
        switch (page) {
        case Pages.server: return serverPage
        case Pages.register: return registerPage
        case Pages.login: return loginPage
        case Pages.setPassword: return setPasswordPage
        case Pages.unlock: return unlockPage
        case Pages.wiped: return wipedPage
        case Pages.main: return mainPage
        default: return welcomePage
        }
    }

    Loader {
        id: pageLoader
        anchors.fill: parent
        focus: true
        sourceComponent: window.pageFor(app.page)
    }

    Component { id: welcomePage; WelcomePage {} }
    Component { id: serverPage; ServerPage {} }
    Component { id: registerPage; RegisterPage {} }
    Component { id: loginPage; LoginPage {} }
    Component { id: setPasswordPage; SetPasswordPage {} }
    Component { id: unlockPage; UnlockPage {} }
    Component { id: wipedPage; WipedPage {} }
    Component { id: mainPage; MainPage {} }

    // Disabled controls get no pointer events, so a control whose feature has not landed cannot show its
    // own tooltip: this handler, which blocks no other, finds such a control under the pointer and shows
    // the notice beside it.
    Item {
        anchors.fill: parent
        z: 1000

        HoverHandler {
            id: noticeHover
            onPointChanged: notice.target = noticeHover.hovered ? window.unavailableAt(pageLoader, point.position) : null
            onHoveredChanged: if (!hovered) notice.target = null
        }
    }
    ToolTip {
        id: notice
        objectName: "main.notice"
        property Item target: null
        // The linter of this Qt types a conditional of two items as a plain object.
        parent: target !== null ? target : window.contentItem // qmllint disable type
        visible: target !== null
        delay: 300
        text: qsTr("Not available yet")
    }
    // The innermost shown control under a point (in the page area's coordinates) whose `available` is
    // false, or null; the items drawn last are searched first.
    function unavailableAt(item, position) {
        const kids = item.children
        for (let i = kids.length - 1; i >= 0; --i) {
            const kid = kids[i]
            if (!kid.visible)
                continue
            const p = pageLoader.mapToItem(kid, position.x, position.y)
            if (p.x < 0 || p.y < 0 || p.x >= kid.width || p.y >= kid.height)
                continue
            const hit = unavailableAt(kid, position)
            if (hit !== null)
                return hit
        }
        return item.available === false ? item : null
    }

    QuitDialog { id: quitDialog }
    ResetAccountDialog { id: resetDialog }
}
