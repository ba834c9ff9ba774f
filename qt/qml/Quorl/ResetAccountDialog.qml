import QtQuick
import QtQuick.Layouts

// Asks before the permanent sign-out, which deletes every local trace of the account; the person confirms
// by typing the username.
AppDialog {
    id: dialog

    contentObjectName: "resetaccount.dialog"
    cancelName: "resetaccount.cancel"
    confirmName: "resetaccount.confirm"
    title: qsTr("Sign out of %1 permanently?").arg(app.username)
    message: qsTr("All local data on this device, including chat history, will be permanently deleted. You can only restore this account on a device with your identity passphrase. Type your username to confirm.")
    confirmText: qsTr("Delete and sign out")
    danger: true
    confirmEnabled: matches(field.text, app.username)
    confirmCommand: "app.resetAccount"
    onConfirmed: app.resetAccount()
    onOpened: {
        field.text = ""
        field.forceActiveFocus()
    }

    // White space as the script language's trim knows it: tab, vertical tab, form feed, space, no-break
    // space, U+FEFF, every space separator, and the line terminators LF, CR, U+2028 and U+2029.
    readonly property var edges: /^[\t\v\f \u00a0\u1680\u2000-\u200a\u202f\u205f\u3000\ufeff\n\r\u2028\u2029]+|[\t\v\f \u00a0\u1680\u2000-\u200a\u202f\u205f\u3000\ufeff\n\r\u2028\u2029]+$/g

    function matches(typed, username) {
        if (username === "")
            return false
        return typed.replace(edges, "").toLowerCase() === username.toLowerCase()
    }

    AppField {
        id: field
        objectName: "resetaccount.username"
        Layout.fillWidth: true
        placeholderText: app.username
    }
}
