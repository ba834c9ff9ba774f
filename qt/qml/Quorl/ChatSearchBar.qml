import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The open conversation's search bar, in place of the header while searching: the query (sent a moment after
// the last keystroke), the result count given by the pane, and the button that closes the search. Escape in
// the field closes it too.
RowLayout {
    id: bar

    // The result count's text, given by the pane.
    required property string resultText

    signal closeRequested()

    function focusField() { searchInput.forceActiveFocus() }
    function clear() { searchInput.text = "" }

    spacing: 8

    AppField {
        id: searchInput
        objectName: "chat.searchInput"
        Layout.fillWidth: true
        Layout.maximumWidth: 420
        implicitHeight: 38
        placeholderText: qsTr("Search in this chat")
        onTextChanged: searchTimer.restart()
        Keys.onEscapePressed: bar.closeRequested()
    }
    Label {
        Layout.fillWidth: true
        color: Theme.muted
        font.pixelSize: Theme.textNote
        text: bar.resultText
    }
    IconButton {
        objectName: "chat.searchClose"
        command: "screen"
        iconName: "close"
        tip: qsTr("Close search")
        onClicked: bar.closeRequested()
    }

    Timer {
        id: searchTimer
        interval: 250
        onTriggered: app.searchMessages(searchInput.text)
    }
}
