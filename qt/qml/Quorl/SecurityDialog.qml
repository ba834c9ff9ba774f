import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Identity codes, verifying a contact, verified-only sending and approving a new own device for the history.
// The fields keep their text between openings; the controller and the core normalise what was typed. Enter in
// a field does what the button under it does.
Popup {
    id: dialog

    parent: Overlay.overlay
    anchors.centerIn: Overlay.overlay
    width: Math.min(580, (parent ? parent.width : 612) - 32)
    height: Math.min(760, (parent ? parent.height : 792) - 32)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    Overlay.modal: Rectangle { color: Theme.scrim }
    background: Rectangle {
        radius: 12
        color: Theme.bg
        border.width: 1
        border.color: Theme.line
    }

    // Scrolls the view just far enough that the item shows whole.
    function reveal(item) {
        const flick = scroll.contentItem
        const bottom = item.y + item.height
        if (bottom > flick.contentY + flick.height)
            flick.contentY = bottom - flick.height
        else if (item.y < flick.contentY)
            flick.contentY = item.y
    }

    contentItem: ScrollView {
        id: scroll
        objectName: "security.dialog"
        clip: true
        contentWidth: availableWidth

        ColumnLayout {
            id: column
            width: scroll.availableWidth
            spacing: 10

            Label {
                Layout.fillWidth: true
                text: qsTr("Security and history transfer")
                color: Theme.fg
                font.bold: true
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: Theme.muted
                text: qsTr("Compare full codes through a trusted channel. A matching username alone does not verify identity.")
            }
            TextArea {
                objectName: "security.info"
                readonly property bool loaded: text !== ""
                // The contact's state as the controller wrote it (its last line), for automation.
                readonly property bool verified: text.endsWith("\n" + qsTranslate("AppController", "Verified"))
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                textFormat: TextEdit.PlainText
                // The codes are compared character by character with another screen's.
                font.family: Theme.monoFamily
                color: Theme.fg
                text: app.securityInfo
            }
            AppField {
                id: username
                objectName: "security.username"
                Layout.fillWidth: true
                placeholderText: qsTr("Contact username")
                onAccepted: app.getSecurity(text)
            }
            AppButton {
                objectName: "security.lookup"
                command: "app.getSecurity"
                text: qsTr("Show codes")
                onClicked: app.getSecurity(username.text)
            }
            AppField {
                id: fingerprint
                objectName: "security.fingerprint"
                Layout.fillWidth: true
                placeholderText: qsTr("Identity code from the contact")
                onAccepted: app.verifyIdentity(username.text, text)
            }
            AppButton {
                objectName: "security.verify"
                command: "app.verifyIdentity"
                text: qsTr("Verify identity")
                onClicked: app.verifyIdentity(username.text, fingerprint.text)
            }
            SettingSwitch {
                id: strict
                objectName: "security.strict"
                command: "app.setRequireVerified"
                text: qsTr("Only send to verified identities")
                checked: app.requireVerified
                onToggled: app.setRequireVerified(checked)
                // A refused change puts the switch back on the stored state.
                Connections {
                    target: app
                    function onSecurityChanged() { strict.checked = app.requireVerified }
                }
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: Theme.muted
                text: qsTr("To transfer history, enter the ID and device code shown on your new device. This allows it to read all retained history for one hour.")
            }
            AppField {
                id: device
                objectName: "security.device"
                Layout.fillWidth: true
                placeholderText: qsTr("New device ID")
            }
            AppField {
                id: deviceFingerprint
                objectName: "security.deviceFingerprint"
                Layout.fillWidth: true
                placeholderText: qsTr("Device code from the new device")
                onAccepted: app.approveHistory(device.text, text)
            }
            AppButton {
                objectName: "security.approveHistory"
                command: "app.approveHistory"
                text: qsTr("Approve history transfer")
                onClicked: app.approveHistory(device.text, deviceFingerprint.text)
            }
            AppButton {
                objectName: "security.close"
                command: "screen"
                text: qsTr("Close")
                onClicked: dialog.close()
            }
            // Confirmations in the ok colour, failures in the danger colour; the text is the same either way. It
            // stands last, below the fold of a window of ordinary height: each new outcome is scrolled into view.
            ErrorLabel {
                id: message
                objectName: "security.message"
                Layout.fillWidth: true
                readonly property bool confirmed: app.securityConfirmed
                color: confirmed ? Theme.ok : Theme.danger
                text: app.securityMessage
                // Followed as the layout places it, until the person scrolls.
                property bool following: false
                onTextChanged: {
                    following = message.text !== ""
                    if (following)
                        dialog.reveal(message)
                }
                onYChanged: if (following) dialog.reveal(message)
                onHeightChanged: if (following) dialog.reveal(message)
                Connections {
                    target: scroll.contentItem
                    function onMovementStarted() { message.following = false }
                }
            }
        }
    }
}
