import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Login of an existing account: username and the 12-word identity passphrase.
OnboardingPage {
    title: qsTr("Log in")
    subtitle: qsTr("Enter your username and the 12-word identity passphrase.")
    badgeIcon: "key"

    Component.onCompleted: (username.text === "" ? username : passphrase).forceActiveFocus()
    Component.onDestruction: passphrase.text = ""

    AppField {
        id: username
        objectName: "login.username"
        Layout.fillWidth: true
        placeholderText: qsTr("Username")
        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhPreferLowercase
        // Prefilled once; later changes of the remembered name never overwrite typing.
        Component.onCompleted: text = app.loginUsername
    }
    AppField {
        id: passphrase
        objectName: "login.passphrase"
        Layout.fillWidth: true
        placeholderText: qsTr("Identity passphrase")
        echoMode: TextInput.Password
        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
    }
    AppButton {
        objectName: "login.submit"
        command: "app.submitLogin"
        Layout.fillWidth: true
        text: qsTr("Continue")
        enabled: !app.busy
        onClicked: {
            app.submitLogin(username.text, passphrase.text)
            passphrase.text = ""
        }
    }
    AppButton {
        objectName: "login.back"
        command: "app.goWelcome"
        Layout.fillWidth: true
        kind: "flat"
        text: qsTr("Back")
        onClicked: {
            passphrase.text = ""
            app.goWelcome()
        }
    }
    ErrorLabel {
        objectName: "login.error"
        Layout.fillWidth: true
        text: app.loginError
    }
}
