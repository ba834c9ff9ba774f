import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Unlocking a locked account, with the ways out: permanent sign-out, proxy settings and quitting.
OnboardingPage {
    id: page
    title: qsTr("Enter unlock password")
    subtitle: app.username
    badgeIcon: "lock"
    maxWidth: 340

    function submit() {
        app.unlock(password.text)
        password.text = ""
    }

    // Typing goes to the password whatever had the focus before the lock (a menu, a popup, the drawer).
    Component.onCompleted: password.forceActiveFocus()
    Component.onDestruction: password.text = ""

    AppField {
        id: password
        objectName: "unlock.password"
        Layout.fillWidth: true
        placeholderText: qsTr("Unlock password")
        echoMode: TextInput.Password
        focus: true
        onAccepted: page.submit()
    }
    AppButton {
        objectName: "unlock.submit"
        command: "app.unlock"
        Layout.fillWidth: true
        text: qsTr("Unlock")
        enabled: !app.busy
        onClicked: page.submit()
    }
    ErrorLabel {
        objectName: "unlock.error"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: app.unlockError
    }
    // One attempt left is the moment the wipe rule matters: it is said plainly, in the danger colour.
    Label {
        readonly property bool last: app.unlockRemaining === 1

        objectName: "unlock.remaining"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: last ? Theme.danger : Theme.muted
        font.weight: last ? Font.DemiBold : Font.Normal
        text: last ? qsTr("One attempt left: one more wrong password erases this device's messages.")
                   : app.unlockRemaining >= 0 ? qsTr("remaining: %1").arg(app.unlockRemaining) : ""
    }
    // An unlock after an update may first index the stored messages for search, once: seconds for a long
    // history, shown here so that the wait has a reason.
    Label {
        objectName: "unlock.searchIndex"
        visible: text !== ""
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: Theme.muted
        text: app.searchIndexPercent >= 0 ? qsTr("Preparing search: %1%").arg(app.searchIndexPercent) : ""
    }
    AppButton {
        objectName: "unlock.resetAccount"
        command: "screen"
        Layout.fillWidth: true
        Layout.topMargin: 8
        kind: "danger"
        text: qsTr("Sign out of this account permanently")
        enabled: !app.busy
        onClicked: resetDialog.open()
    }
    AppButton {
        objectName: "unlock.proxy"
        command: "screen"
        Layout.alignment: Qt.AlignHCenter
        kind: "flat"
        text: app.proxyEnabled ? qsTr("Proxy: %1:%2").arg(app.proxyHost).arg(app.proxyPort) : qsTr("Proxy settings")
        onClicked: proxyDialog.open()
    }
    AppButton {
        objectName: "unlock.quit"
        command: "screen"
        Layout.alignment: Qt.AlignHCenter
        kind: "flat"
        text: qsTr("Quit %1").arg(ui.appName)
        onClicked: window.confirmQuit()
    }

    ResetAccountDialog { id: resetDialog }
    ProxyDialog { id: proxyDialog }
}
