import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Starting a direct conversation: type a username or pick one of the suggestions.
SheetPage {
    id: page

    title: qsTr("New chat")
    onBack: app.closeSubPage()
    Component.onCompleted: username.forceActiveFocus()

    function escapeMarkup(s) {
        return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;")
    }

    // The name as styled text with the first exact match of q shown bold in the primary colour. The parts
    // come from the server, so they are escaped before they go into markup.
    function highlight(name, q) {
        const at = q === "" ? -1 : name.indexOf(q)
        if (at < 0)
            return escapeMarkup(name)
        return escapeMarkup(name.substring(0, at)) + "<b><font color=\"" + String(Theme.primary) + "\">"
               + escapeMarkup(name.substring(at, at + q.length)) + "</font></b>"
               + escapeMarkup(name.substring(at + q.length))
    }

    AppField {
        id: username
        objectName: "newchat.username"
        Layout.fillWidth: true
        focus: true
        placeholderText: qsTr("Username")
        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhPreferLowercase
        onTextChanged: app.searchUsers(text)
        onAccepted: app.startDirect(text)
    }
    ListView {
        id: suggestions
        objectName: "newchat.suggestions"
        Layout.fillWidth: true
        Layout.preferredHeight: contentHeight
        visible: count > 0
        interactive: false
        model: app.newchatSuggestions

        delegate: ItemDelegate {
            id: row
            required property var modelData
            readonly property string name: modelData.username === undefined ? "" : String(modelData.username)

            objectName: "newchat.suggestion." + name
            width: suggestions.width
            height: 48
            hoverEnabled: true
            readonly property string command: "app.startDirect"
            enabled: !app.busy
            onClicked: app.startDirect(name)

            background: Rectangle {
                radius: 8
                color: row.hovered ? Theme.hover : "transparent"
            }
            contentItem: RowLayout {
                spacing: 10

                Avatar {
                    size: 34
                    name: row.name
                    username: row.name
                    version: app.avatarRevision >= 0 ? app.avatarVersion(row.name) : 0
                }
                Label {
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    color: Theme.fg
                    textFormat: Text.StyledText
                    text: page.highlight(row.name, username.text.trim().toLowerCase())
                }
            }
        }
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        AppButton {
            objectName: "newchat.cancel"
            Layout.fillWidth: true
            kind: "flat"
            text: qsTr("Cancel")
            command: "app.closeSubPage"
            onClicked: app.closeSubPage()
        }
        AppButton {
            objectName: "newchat.submit"
            Layout.fillWidth: true
            text: qsTr("Start chat")
            enabled: !app.busy
            command: "app.startDirect"
            onClicked: app.startDirect(username.text)
        }
    }
    ErrorLabel {
        objectName: "newchat.error"
        Layout.fillWidth: true
        text: app.newchatError
    }
}
