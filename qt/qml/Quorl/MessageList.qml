import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The open conversation's messages on the wallpaper, by day, following the newest one while the person has
// not scrolled away; while searching, the results over them.
ChatBackground {
    id: messages

    required property bool isGroup
    // The number of search results shown.
    readonly property int hitCount: hits.count

    signal imageClicked(string id)
    signal saveRequested(string id, string name)
    signal contextRequested(string id, string text, bool canCopyImage, bool mine)

    // Another conversation opens at its newest message, wherever the person had scrolled the one before.
    function pinToEnd() {
        msgList.cancelFlick()
        msgList.pinned = true
        msgList.positionViewAtEnd()
    }

    ListView {
        id: msgList
        objectName: "chat.msgList"

        property bool pinned: true
        // A move to the end waits for the end of this turn of the event loop.
        property bool endQueued: false

        // Follows the newest message unless the person has scrolled away or is scrolling now.
        function moveToEnd() {
            if (pinned && !moving)
                positionViewAtEnd()
        }
        // The same, deferred to the end of this turn and made once however often it is asked for, and only
        // when the end is not in view: a move lays the list out and makes rows, whose heights change the
        // content's height again.
        function keepEnd() {
            if (!pinned || endQueued)
                return
            endQueued = true
            Qt.callLater(settleAtEnd) // qmllint disable type
        }
        function settleAtEnd() {
            endQueued = false
            if (!atYEnd)
                moveToEnd()
        }

        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        clip: true
        spacing: 4
        boundsBehavior: Flickable.StopAtBounds
        // Space above the first row and below the last, as header and footer so that moving to the
        // end shows it.
        header: Item { height: 10 }
        footer: Item { height: 10 }
        // Rows are made once the list has its width: a row made in a list of no width would wrap its text a
        // letter a line and be made again at once.
        model: width > 0 ? app.msgModel : null

        ScrollBar.vertical: ScrollBar {
            policy: msgList.contentHeight > msgList.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
        }

        section.property: "day"
        section.criteria: ViewSection.FullString
        section.delegate: DaySeparator {}

        delegate: MessageDelegate {
            width: msgList.width
            isGroup: messages.isGroup
            onImageClicked: (id) => messages.imageClicked(id)
            onSaveRequested: (id, name) => messages.saveRequested(id, name)
            onContextRequested: (id, text, canCopyImage, mine) => {
                messages.contextRequested(id, text, canCopyImage, mine)
            }
        }

        onMovementEnded: pinned = atYEnd
        onCountChanged: moveToEnd()
        // Rows that grow (a picture decoded) or come and go, and the view itself growing or shrinking (the
        // window's size, the call bar, the info panel): the newest message stays in view.
        onContentHeightChanged: keepEnd()
        onHeightChanged: keepEnd()
    }

    Rectangle {
        anchors.fill: parent
        visible: app.searching
        color: Theme.bg

        ListView {
            id: hits
            objectName: "chat.searchResults"
            anchors.fill: parent
            clip: true
            model: app.searchModel

            delegate: Rectangle {
                id: hit
                required property string msg_id
                required property string sender
                required property string text
                required property string file_name
                required property real sent_ts

                width: hits.width
                height: hitColumn.implicitHeight + 16
                color: hitHover.hovered ? Theme.hover : "transparent"

                HoverHandler { id: hitHover }

                ColumnLayout {
                    id: hitColumn
                    x: 14
                    y: 8
                    width: hit.width - 28
                    spacing: 2

                    RowLayout {
                        Layout.fillWidth: true

                        Label {
                            Layout.fillWidth: true
                            text: hit.sender
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.nameColor(hit.sender)
                            font.pixelSize: Theme.textNote
                            font.weight: Font.DemiBold
                        }
                        Label {
                            text: Qt.formatDateTime(new Date(hit.sent_ts), "yyyy/M/d HH:mm")
                            color: Theme.muted
                            font.pixelSize: Theme.textSmall
                        }
                    }
                    Label {
                        Layout.fillWidth: true
                        text: hit.text !== "" ? hit.text : hit.file_name
                        textFormat: Text.PlainText
                        color: Theme.fg
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                    }
                }
                Rectangle {
                    x: 14
                    width: hit.width - 28
                    anchors.bottom: parent.bottom
                    height: 1
                    color: Theme.line
                }
            }

            Label {
                parent: hits
                anchors.centerIn: parent
                visible: hits.count === 0
                color: Theme.muted
                text: qsTr("No messages found")
            }
        }
    }
}
