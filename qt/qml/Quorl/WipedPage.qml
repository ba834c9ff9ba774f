import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The notice that the local data was deleted after three wrong unlock passwords.
OnboardingPage {
    title: qsTr("Local data deleted")
    badgeIcon: "trash"
    maxWidth: 440

    Label {
        objectName: "wiped.notice"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: Theme.muted
        font.pixelSize: Theme.textBody
        text: qsTr("Local data on this device was deleted after 3 wrong unlock attempts. Log in again with your identity passphrase to restore your account.")
    }
    AppButton {
        objectName: "wiped.relogin"
        Layout.fillWidth: true
        text: qsTr("Log in again")
        command: "app.relogin"
        onClicked: app.relogin()
    }
}
