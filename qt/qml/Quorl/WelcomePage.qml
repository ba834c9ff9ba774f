import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The first page of a device without an account: the chosen server, registration and login.
OnboardingPage {
    title: ui.appName
    subtitle: qsTr("End-to-end encrypted chat. The server only relays ciphertext and never holds your keys.")
    badgeIcon: "shield"

    Label {
        objectName: "welcome.server"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideMiddle
        color: Theme.muted
        font.pixelSize: Theme.textNote
        textFormat: Text.PlainText
        text: app.serverConfigured ? app.serverAddress : qsTr("No server selected")
    }
    AppButton {
        objectName: "welcome.changeServer"
        Layout.alignment: Qt.AlignHCenter
        kind: "flat"
        text: app.serverConfigured ? qsTr("Change server") : qsTr("Choose server")
        enabled: !app.busy
        command: "app.goServer"
        onClicked: app.goServer("")
    }
    AppButton {
        objectName: "welcome.register"
        Layout.fillWidth: true
        text: qsTr("Create account")
        enabled: !app.busy
        command: "app.goRegister"
        onClicked: app.goRegister()
    }
    AppButton {
        objectName: "welcome.login"
        Layout.fillWidth: true
        kind: "soft"
        text: qsTr("Log in with existing identity")
        enabled: !app.busy
        command: "app.goLogin"
        onClicked: app.goLogin()
    }
    ErrorLabel {
        objectName: "welcome.error"
        Layout.fillWidth: true
        text: app.welcomeError
    }
    LanguageSwitch {
        Layout.alignment: Qt.AlignHCenter
    }
}
