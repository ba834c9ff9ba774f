import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

// The account's settings: profile photo, theme, language, privacy, the server in use, the proxy and the
// unlock password, with the sheet's error and saved lines.
SheetPage {
    id: page

    title: qsTr("Settings")
    backName: "settings.back"
    cardWidth: 460
    cardHeight: 640
    onBack: app.closeSubPage()
    Component.onCompleted: app.refreshServer()

    // Asks the controller and empties the three fields, whatever the outcome.
    function savePassword() {
        app.changeUnlockPassword(oldPassword.text, newPassword.text, confirmPassword.text)
        oldPassword.clear()
        newPassword.clear()
        confirmPassword.clear()
    }

    component Caption: Label {
        color: Theme.muted
        font.pixelSize: Theme.textSmall
    }
    component ReadOnlyText: TextEdit {
        Layout.fillWidth: true
        readOnly: true
        selectByMouse: true
        selectionColor: Theme.primary
        color: Theme.fg
        font.pixelSize: Theme.textBody
        wrapMode: TextEdit.WrapAnywhere
        textFormat: TextEdit.PlainText
    }

    AppButton {
        objectName: "security.open"
        command: "app.getSecurity"
        text: qsTr("Security and history transfer")
        onClicked: {
            app.getSecurity("")
            securityDialog.open()
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 14

        Avatar {
            objectName: "settings.avatarImage"
            size: 64
            name: app.username
            username: app.username
            version: app.myAvatarVersion
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6

            Label {
                Layout.fillWidth: true
                text: app.username
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.fg
                font.pixelSize: 16
                font.weight: Font.DemiBold
            }
            RowLayout {
                spacing: 6
                AppButton {
                    objectName: "settings.avatar"
                    command: "screen"
                    kind: "soft"
                    implicitHeight: 32
                    text: qsTr("Change photo")
                    onClicked: photoDialog.open()
                }
                AppButton {
                    objectName: "settings.avatarRemove"
                    command: "app.removeAvatar"
                    kind: "flat"
                    implicitHeight: 32
                    visible: app.myAvatarVersion > 0
                    text: qsTr("Remove")
                    onClicked: app.removeAvatar()
                }
            }
        }
    }

    SectionTitle { text: qsTr("Theme") }
    SettingSwitch {
        objectName: "settings.followSystem"
        command: "ui.followSystem"
        text: qsTr("Use Midnight when the system is in dark mode")
        checked: ui.followSystem
        onToggled: ui.followSystem = checked
    }

    SectionTitle { text: qsTr("Language") }
    RowLayout {
        spacing: 8
        AppButton {
            objectName: "settings.lang.zh"
            command: "ui.language"
            implicitHeight: 34
            kind: ui.language === "zh" ? "primary" : "soft"
            text: "中文"
            onClicked: ui.language = "zh"
        }
        AppButton {
            objectName: "settings.lang.en"
            command: "ui.language"
            implicitHeight: 34
            kind: ui.language === "en" ? "primary" : "soft"
            text: "English"
            onClicked: ui.language = "en"
        }
    }

    SectionTitle { text: qsTr("Privacy") }
    // A toggle moves the knob and asks the controller; each report of the settings puts both switches back on
    // the stored values, so a failed save returns the knob to where it was.
    Connections {
        target: app
        function onSettingsChanged() {
            readReceipts.checked = Qt.binding(() => app.readReceipts)
            presence.checked = Qt.binding(() => app.presenceVisible)
        }
    }
    SettingSwitch {
        id: readReceipts
        objectName: "settings.readReceipts"
        command: "app.setReadReceipts"
        text: qsTr("Send read receipts")
        checked: app.readReceipts
        onToggled: app.setReadReceipts(checked)
    }
    SettingSwitch {
        id: presence
        objectName: "settings.presence"
        command: "app.setPresenceVisible"
        text: qsTr("Show my online status (if off, you can't see others' either)")
        checked: app.presenceVisible
        onToggled: app.setPresenceVisible(checked)
    }

    SectionTitle { text: qsTr("Server") }
    Caption { text: qsTr("Address") }
    ReadOnlyText {
        objectName: "settings.serverUrl"
        text: app.serverAddress
    }
    Caption { text: qsTr("Server id") }
    ReadOnlyText {
        objectName: "settings.serverId"
        text: app.serverId
    }
    Caption { text: qsTr("Certificate SHA-256 fingerprint") }
    ReadOnlyText {
        objectName: "settings.serverFingerprint"
        text: app.serverFingerprint !== "" ? app.serverFingerprint : qsTr("verified by system CA")
        wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
        font.family: "monospace"
        font.pixelSize: 13
    }
    Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Theme.muted
        font.pixelSize: Theme.textSmall
        text: qsTr("To use another server, permanently sign out of this account on the unlock page.")
    }
    AppButton {
        objectName: "settings.testConnection"
        command: "app.testConnectivity"
        kind: "soft"
        text: qsTr("Test connection")
        onClicked: connTest.start("")
    }

    SectionTitle { text: qsTr("Proxy") }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Label {
            objectName: "settings.proxySummary"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.fg
            font.pixelSize: Theme.textBody
            text: app.proxyEnabled ? app.proxyHost + ":" + app.proxyPort : qsTr("Not used")
        }
        AppButton {
            objectName: "settings.proxy"
            command: "screen"
            kind: "soft"
            implicitHeight: 32
            text: qsTr("Edit")
            onClicked: proxyDialog.open()
        }
    }

    SectionTitle { text: qsTr("Unlock password") }
    Label {
        objectName: "settings.passwordNote"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Theme.muted
        font.pixelSize: Theme.textSmall
        text: qsTr("A wrong current password counts as a failed unlock attempt: after the third in a row, the data on this device is erased.")
    }
    AppField {
        id: oldPassword
        objectName: "settings.oldPassword"
        Layout.fillWidth: true
        echoMode: TextInput.Password
        placeholderText: qsTr("Current unlock password")
    }
    AppField {
        id: newPassword
        objectName: "settings.newPassword"
        Layout.fillWidth: true
        echoMode: TextInput.Password
        placeholderText: qsTr("New password (at least 8 characters)")
    }
    AppField {
        id: confirmPassword
        objectName: "settings.confirmPassword"
        Layout.fillWidth: true
        echoMode: TextInput.Password
        placeholderText: qsTr("Confirm new password")
        onAccepted: page.savePassword()
    }
    AppButton {
        objectName: "settings.savePassword"
        command: "app.changeUnlockPassword"
        Layout.fillWidth: true
        enabled: !app.busy
        text: qsTr("Change unlock password")
        onClicked: page.savePassword()
    }
    // The outcome lines sit at the foot of the sheet, below the fold while the top is in view: a new text
    // brings its line into view, so that a warning such as the last unlock attempt is not missed.
    ErrorLabel {
        id: errorLine
        objectName: "settings.error"
        Layout.fillWidth: true
        text: app.settingsError
        onTextChanged: if (errorLine.text !== "") page.reveal(errorLine)
    }
    Label {
        id: savedLine
        objectName: "settings.saved"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        color: Theme.ok
        visible: text !== ""
        text: app.settingsSaved
        onTextChanged: if (savedLine.text !== "") page.reveal(savedLine)
    }

    AppFileDialog {
        id: photoDialog
        title: qsTr("Choose a photo")
        fileMode: FileDialog.OpenFile
        nameFilters: [qsTr("Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.heic)")]
        onAccepted: cropDialog.openWith(selectedFile)
    }
    AvatarCropDialog { id: cropDialog }
    ProxyDialog { id: proxyDialog }
    ConnTestDialog { id: connTest }
    SecurityDialog { id: securityDialog }

    fixedData: Loader {
        id: testAvatar
        active: app.testBuild
        source: "TestAvatar.qml"
    }
    Connections {
        target: testAvatar.item
        ignoreUnknownSignals: true
        function onChosen(path) { cropDialog.openWith(app.localFileUrl(path)) }
    }
}
