import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The unlock password that finishes a registration or a login.
OnboardingPage {
    id: page
    title: qsTr("Set unlock password")
    subtitle: qsTr("This password unlocks this device. After 3 wrong attempts local data is wiped.")
    badgeIcon: "lock"

    function clear() {
        password.text = ""
        confirm.text = ""
    }
    function submit() {
        app.submitPassword(password.text, confirm.text)
        clear()
    }

    Component.onCompleted: password.forceActiveFocus()
    Component.onDestruction: clear()

    AppField {
        id: password
        objectName: "setpw.password"
        Layout.fillWidth: true
        placeholderText: qsTr("Password (at least 8 characters)")
        echoMode: TextInput.Password
    }
    AppField {
        id: confirm
        objectName: "setpw.confirm"
        Layout.fillWidth: true
        placeholderText: qsTr("Confirm password")
        echoMode: TextInput.Password
        onAccepted: page.submit()
    }
    AppButton {
        objectName: "setpw.submit"
        command: "app.submitPassword"
        Layout.fillWidth: true
        text: qsTr("Finish")
        enabled: !app.busy
        onClicked: page.submit()
    }
    AppButton {
        objectName: "setpw.back"
        command: "app.goWelcome"
        Layout.fillWidth: true
        kind: "flat"
        text: qsTr("Back")
        enabled: !app.busy
        onClicked: {
            page.clear()
            app.goWelcome()
        }
    }
    BusyIndicator {
        objectName: "setpw.busy"
        Layout.alignment: Qt.AlignHCenter
        // The style draws the indicator in the palette's dark role, which is the line colour.
        palette.dark: Theme.primary
        running: app.busy
        visible: app.busy
    }
    ErrorLabel {
        objectName: "setpw.error"
        Layout.fillWidth: true
        text: app.setpwError
    }
}
