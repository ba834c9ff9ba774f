import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Edits the SOCKS5 proxy. The stored password never reaches the program: the dialog can keep it, replace it
// or clear it.
Popup {
    id: dialog

    property bool keepPassword: true

    function save() {
        const port = portField.text === "" ? 0 : parseInt(portField.text, 10)
        app.saveProxy(enabledSwitch.checked, hostField.text, isNaN(port) ? 0 : port, userField.text,
                      passwordField.text, dialog.keepPassword)
    }

    parent: Overlay.overlay
    anchors.centerIn: Overlay.overlay
    width: Math.min(400, (parent ? parent.width : 448) - 48)
    padding: 22
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape

    Overlay.modal: Rectangle { color: Theme.scrim }
    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: app.testBuild ? 0 : 120 }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: app.testBuild ? 0 : 100 }
    }
    background: Rectangle {
        radius: 14
        color: Theme.bg
        border.width: 1
        border.color: Theme.line
    }

    onOpened: {
        enabledSwitch.checked = app.proxyEnabled
        hostField.text = app.proxyHost
        portField.text = app.proxyPort > 0 ? String(app.proxyPort) : ""
        userField.text = app.proxyUsername
        passwordField.text = ""
        keepPassword = app.proxyPasswordSet
        app.setProxyDialogOpen(true)
    }
    onClosed: {
        passwordField.text = ""
        app.setProxyDialogOpen(false)
    }
    Component.onDestruction: passwordField.text = ""

    Connections {
        target: app
        function onProxySaved() { dialog.close() }
    }

    contentItem: ColumnLayout {
        objectName: "proxy.dialog"
        spacing: 10

        Label {
            Layout.fillWidth: true
            text: qsTr("Proxy")
            color: Theme.fg
            font.pixelSize: Theme.textHeading
            font.weight: Font.DemiBold
        }
        Label {
            Layout.fillWidth: true
            text: qsTr("SOCKS5 proxy. Messages and calls go through it; host names are resolved by the proxy.")
            color: Theme.muted
            font.pixelSize: Theme.textNote
            wrapMode: Text.Wrap
        }
        SettingSwitch {
            id: enabledSwitch
            objectName: "proxy.enabled"
            text: qsTr("Use SOCKS5 proxy")
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            AppField {
                id: hostField
                objectName: "proxy.host"
                Layout.fillWidth: true
                placeholderText: qsTr("Proxy host")
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
            }
            AppField {
                id: portField
                objectName: "proxy.port"
                Layout.preferredWidth: 96
                placeholderText: qsTr("Port")
                inputMethodHints: Qt.ImhDigitsOnly
                validator: IntValidator { bottom: 1; top: 65535 }
            }
        }
        AppField {
            id: userField
            objectName: "proxy.username"
            Layout.fillWidth: true
            placeholderText: qsTr("Username (optional)")
        }
        AppField {
            id: passwordField
            objectName: "proxy.password"
            Layout.fillWidth: true
            echoMode: TextInput.Password
            placeholderText: dialog.keepPassword ? qsTr("Saved (leave empty to keep)") : qsTr("Password (optional)")
            onTextEdited: dialog.keepPassword = false
        }
        AppButton {
            objectName: "proxy.clearPassword"
            command: "screen"
            kind: "flat"
            visible: dialog.keepPassword
            text: qsTr("Clear saved password")
            onClicked: {
                passwordField.text = ""
                dialog.keepPassword = false
            }
        }
        ErrorLabel {
            objectName: "proxy.error"
            Layout.fillWidth: true
            text: app.proxyError
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 6
            spacing: 8

            Item { Layout.fillWidth: true }
            AppButton {
                objectName: "proxy.cancel"
                command: "screen"
                kind: "flat"
                text: qsTr("Cancel")
                onClicked: dialog.close()
            }
            AppButton {
                objectName: "proxy.save"
                command: "app.saveProxy"
                text: qsTr("Save")
                enabled: !app.busy
                onClicked: dialog.save()
            }
        }
    }
}
