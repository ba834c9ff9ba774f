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

    // The page for a value of app.page, by its file beside this one; unknown values show the welcome page.
    // Pages are named by file rather than held as components here, so that a page's type (and what it
    // imports) is loaded only when the page is first shown, not all of them before the first frame.
    function pageFor(page) {
        switch (page) {
        case Pages.server: return "ServerPage.qml"
        case Pages.register: return "RegisterPage.qml"
        case Pages.login: return "LoginPage.qml"
        case Pages.setPassword: return "SetPasswordPage.qml"
        case Pages.unlock: return "UnlockPage.qml"
        case Pages.wiped: return "WipedPage.qml"
        case Pages.main: return "MainPage.qml"
        default: return "WelcomePage.qml"
        }
    }

    Loader {
        id: pageLoader
        anchors.fill: parent
        focus: true
        source: Qt.resolvedUrl(window.pageFor(app.page))
    }
    // The page shown at start is the one exception: naming it here reads its type with the window's, before
    // the first frame, on the engine's loader thread; the loader above then finds it read.
    Component { id: firstPage; WelcomePage {} }

    QuitDialog { id: quitDialog }
    ResetAccountDialog { id: resetDialog }
}
