import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Shows the probed server's address, identity and certificate fingerprint for the person to check before
// the certificate is pinned.
AppDialog {
    id: dialog

    readonly property bool trusted: app.probe.caTrusted === true

    function probeText(key) {
        const v = app.probe[key]
        return v === undefined || v === null ? "" : String(v)
    }

    contentObjectName: "servertrust.dialog"
    cancelName: "servertrust.cancel"
    confirmName: "servertrust.confirm"
    title: qsTr("Trust this server?")
    message: qsTr("Check the certificate fingerprint with the server administrator. After confirming, this certificate is pinned. If it ever changes, the connection is blocked until you permanently sign out.")
    confirmText: qsTr("Trust and continue")
    closePolicy: Popup.CloseOnEscape
    confirmCommand: "app.confirmServer"
    onConfirmed: app.confirmServer()
    // Deferred so that a confirmation, sent right after the dialog closed, still finds the probe. (The linter of
    // this Qt takes Qt.callLater for a property that may not be a function.)
    onClosed: Qt.callLater(function() { app.cancelProbe() }) // qmllint disable type

    Label {
        objectName: "servertrust.url"
        Layout.fillWidth: true
        text: dialog.probeText("address")
        color: Theme.fg
        font.pixelSize: Theme.textBody
        wrapMode: Text.WrapAnywhere
        textFormat: Text.PlainText
    }
    Label {
        Layout.fillWidth: true
        text: qsTr("Server id")
        color: Theme.muted
        font.pixelSize: Theme.textSmall
    }
    Label {
        objectName: "servertrust.serverId"
        Layout.fillWidth: true
        text: dialog.probeText("serverId")
        color: Theme.fg
        font.pixelSize: Theme.textBody
        wrapMode: Text.WrapAnywhere
        textFormat: Text.PlainText
    }
    Label {
        Layout.fillWidth: true
        text: qsTr("Certificate SHA-256 fingerprint")
        color: Theme.muted
        font.pixelSize: Theme.textSmall
    }
    TextEdit {
        objectName: "servertrust.fingerprint"
        Layout.fillWidth: true
        text: dialog.probeText("fingerprint")
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        selectionColor: Theme.primary
        selectedTextColor: Theme.inkPrimary
        color: Theme.fg
        font.family: "monospace"
        font.pixelSize: Theme.textNote
        wrapMode: TextEdit.WordWrap
    }
    Label {
        objectName: "servertrust.caTrusted"
        property bool trusted: dialog.trusted
        Layout.fillWidth: true
        font.pixelSize: Theme.textNote
        wrapMode: Text.Wrap
        color: trusted ? Theme.ok : Theme.danger
        text: trusted ? qsTr("The certificate is trusted by the system.")
                      : qsTr("The certificate is NOT trusted by the system (for example self-signed). Only continue if the fingerprint matches.")
    }
}
