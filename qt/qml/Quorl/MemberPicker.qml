import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Choosing several users by username: matching users drop down below the field as the person types; a click
// picks or un-picks one and keeps the list open; picked users show above the field as chips that go away
// when clicked. Full usernames can be typed too, separated by commas. The owner reads `selected` or calls
// `collect()`; the picker itself never changes a group.
ColumnLayout {
    id: picker

    property string fieldName: ""
    property string listName: ""
    property string rowPrefix: ""
    property string chipPrefix: ""
    property alias placeholderText: field.placeholderText
    property alias text: field.text
    property bool fieldFocus: false
    property int fieldHeight: 42
    property int listMaxHeight: 240
    property var isExcluded: function(username) { return false }
    property var selected: []
    // The query each picked user was picked under, so that the query left in the field is not taken for a
    // name of its own.
    property var pickedUnder: ({})

    signal accepted()

    spacing: 8

    function isUsername(s) { return /^[a-z0-9_]{3,32}$/.test(s) }

    function escapeMarkup(s) {
        return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;")
    }

    // The name as styled text with the first exact match of q shown bold in the primary colour; both parts
    // are escaped, whatever they hold.
    function highlight(name, q) {
        const at = q === "" ? -1 : name.indexOf(q)
        if (at < 0)
            return escapeMarkup(name)
        return escapeMarkup(name.substring(0, at)) + "<b><font color=\"" + String(Theme.primary) + "\">"
               + escapeMarkup(name.substring(at, at + q.length)) + "</font></b>"
               + escapeMarkup(name.substring(at + q.length))
    }

    function lastPart(s) {
        const comma = s.lastIndexOf(",")
        return comma < 0 ? s : s.substring(comma + 1)
    }

    // The names in the field: split at commas, trimmed, lower-cased, empty parts and repeats dropped.
    function typedNames() {
        const out = []
        for (const part of field.text.split(",")) {
            const name = part.trim().toLowerCase()
            if (name !== "" && out.indexOf(name) < 0)
                out.push(name)
        }
        return out
    }

    // The picked names, then every typed name that is not picked already; the query left in the field
    // after picking a suggestion under it is not a name of its own.
    function collect() {
        const out = selected.slice()
        const query = lastPart(field.text).trim().toLowerCase()
        for (const name of typedNames()) {
            if (out.indexOf(name) >= 0)
                continue
            if (name === query && selected.some(s => pickedUnder[s] === query))
                continue
            out.push(name)
        }
        return out
    }

    // Enter: the typed usernames become chips; text that cannot be a username stays in the field.
    function commitTyped() {
        const names = typedNames()
        if (names.length === 0) {
            accepted()
            return
        }
        const next = selected.slice()
        const rest = []
        for (const name of names) {
            if (!isUsername(name)) {
                rest.push(name)
                continue
            }
            if (next.indexOf(name) < 0 && !isExcluded(name))
                next.push(name)
        }
        selected = next
        field.text = rest.join(", ")
    }

    function clear() {
        selected = []
        pickedUnder = ({})
        field.text = ""
    }

    function toggle(username) {
        const at = selected.indexOf(username)
        const next = selected.slice()
        const under = Object.assign({}, pickedUnder)
        if (at >= 0) {
            next.splice(at, 1)
            delete under[username]
        } else {
            next.push(username)
            under[username] = lastPart(field.text).trim().toLowerCase()
        }
        pickedUnder = under
        selected = next
    }

    Flow {
        Layout.fillWidth: true
        spacing: 6
        visible: picker.selected.length > 0

        Repeater {
            model: picker.selected

            ItemDelegate {
                id: chip
                required property string modelData
                objectName: picker.chipPrefix + modelData
                readonly property string command: "screen"
                height: 30
                // The 24 px avatar centred in the 30 px pill: the style's own vertical padding would push it out.
                topPadding: 3
                bottomPadding: 3
                leftPadding: 3
                rightPadding: 8
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: qsTr("Remove")
                onClicked: picker.toggle(modelData)

                background: Rectangle {
                    radius: 15
                    color: chip.hovered ? Theme.hover : Theme.field
                    border.width: 1
                    border.color: Theme.line
                }
                contentItem: RowLayout {
                    spacing: 6

                    Avatar {
                        size: 24
                        name: chip.modelData
                        username: chip.modelData
                        version: app.avatarRevision >= 0 ? app.avatarVersion(chip.modelData) : 0
                    }
                    Label {
                        color: Theme.fg
                        font.pixelSize: 13
                        textFormat: Text.PlainText
                        text: chip.modelData
                    }
                    Icon {
                        name: "close"
                        size: 14
                        color: Theme.muted
                    }
                }
            }
        }
    }

    AppField {
        id: field
        objectName: picker.fieldName
        Layout.fillWidth: true
        implicitHeight: picker.fieldHeight
        focus: picker.fieldFocus
        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhPreferLowercase
        onTextChanged: app.searchUsers(picker.lastPart(text))
        onAccepted: picker.commitTyped()
    }

    ListView {
        id: list
        objectName: picker.listName
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(contentHeight, picker.listMaxHeight)
        visible: count > 0 && field.text.trim() !== ""
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        // Only what can be a username is offered.
        model: app.newchatSuggestions.filter(s => s.username !== undefined && picker.isUsername(String(s.username)))

        delegate: ItemDelegate {
            id: row
            required property var modelData
            readonly property string name: String(modelData.username)
            readonly property bool excluded: picker.isExcluded(name)
            readonly property bool picked: picker.selected.indexOf(name) >= 0
            readonly property string command: "screen"

            objectName: picker.rowPrefix + name
            width: list.width
            height: 46
            hoverEnabled: true
            enabled: !excluded && !app.busy
            onClicked: picker.toggle(name)

            background: Rectangle {
                radius: 8
                color: row.hovered || row.picked ? Theme.hover : "transparent"
            }
            contentItem: RowLayout {
                spacing: 10

                Avatar {
                    size: 32
                    opacity: row.excluded ? 0.5 : 1
                    name: row.name
                    username: row.name
                    version: app.avatarRevision >= 0 ? app.avatarVersion(row.name) : 0
                }
                Label {
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    color: row.excluded ? Theme.muted : Theme.fg
                    textFormat: Text.StyledText
                    text: picker.highlight(row.name, picker.lastPart(field.text).trim().toLowerCase())
                }
                Label {
                    visible: row.excluded
                    color: Theme.muted
                    font.pixelSize: 12
                    text: qsTr("Already a member")
                }
                Rectangle {
                    visible: !row.excluded
                    implicitWidth: 20
                    implicitHeight: 20
                    radius: 10
                    color: row.picked ? Theme.primary : "transparent"
                    border.width: row.picked ? 0 : 1.5
                    border.color: Theme.muted

                    Icon {
                        anchors.centerIn: parent
                        visible: row.picked
                        name: "check"
                        size: 14
                        strokeWidth: 2.4
                        color: Theme.inkPrimary
                    }
                }
            }
        }
    }
}
