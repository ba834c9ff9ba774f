import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The account's conversations, newest first, narrowed by the main page's search text.
ListView {
    id: list

    property string filter: ""

    signal deleteRequested(string convId, string title, bool isGroup)

    objectName: "main.convList"
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    model: app.convModel

    ScrollBar.vertical: ScrollBar { policy: list.contentHeight > list.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

    function matches(title, text) {
        const f = list.filter.trim().toLowerCase()
        if (f === "")
            return true
        return String(title).toLowerCase().indexOf(f) >= 0 || String(text).toLowerCase().indexOf(f) >= 0
    }

    function preview(kind, text, mine, sender, isGroup) {
        let body
        switch (kind) {
        case "image":
            body = text !== "" ? qsTr("Photo") + ": " + text : qsTr("Photo")
            break
        case "file":
            body = "\u{1F4CE} " + (text !== "" ? text : qsTr("File"))
            break
        case "voice":
            body = qsTr("Voice message")
            break
        case "sticker":
            body = text + " " + qsTr("Sticker")
            break
        case "unsupported":
            body = qsTr("Unsupported message")
            break
        default:
            body = text
        }
        if (mine)
            return qsTr("You: %1").arg(body)
        if (isGroup && sender !== "")
            return sender + ": " + body
        return body
    }

    // The time of a row's last message; `now` (milliseconds) is the shared clock's time unless given,
    // so that a calling binding is evaluated again when the date changes.
    function timeText(ts, now) {
        if (!ts)
            return ""
        const n = new Date(now === undefined ? Theme.now : now)
        const d = new Date(ts)
        const sameDay = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth()
                                  && a.getDate() === b.getDate()
        if (sameDay(d, n))
            return Qt.formatTime(d, "HH:mm")
        if (sameDay(d, new Date(n.getTime() - 86400000)))
            return qsTr("Yesterday")
        if (n.getTime() - d.getTime() < 6 * 86400000)
            return Qt.locale(ui.language === "zh" ? "zh_CN" : "en_US").dayName(d.getDay(), Locale.ShortFormat)
        if (d.getFullYear() === n.getFullYear())
            return (d.getMonth() + 1) + "/" + d.getDate()
        return d.getFullYear() + "/" + (d.getMonth() + 1) + "/" + d.getDate()
    }

    // The preview's two fonts. Rich text is clipped, never elided: a preview with emoji is cut by hand.
    FontMetrics { id: previewFont; font.pixelSize: Theme.textBody }
    FontMetrics { id: previewEmoji; font.family: Theme.emojiFamily; font.pixelSize: Theme.textBody }

    // The preview as rich text that fits `width` on one line, cut after its last whole character that leaves
    // room for "…" when it does not fit; "" for a text to be shown plain, which elides by itself.
    function richPreview(text, width) {
        const rich = Theme.emojiRich(text)
        if (rich === "")
            return ""
        // Read here so that a calling binding follows the fonts: measuring is a call, which binds to nothing.
        const fonts = [previewFont.font, previewEmoji.font]
        const ellipsis = previewFont.advanceWidth("\u2026")
        let done = 0      // the width of what lies before `run`
        let run = ""      // the text since the last emoji
        let shown = ""
        let kept = ""     // the longest start that leaves room for the ellipsis
        // More characters than a line can hold are never looked at.
        for (const g of Theme.graphemes(text, 1000)) {
            let w
            if (g.emoji) {
                done += previewFont.advanceWidth(run) + previewEmoji.advanceWidth(g.text)
                run = ""
                w = done
            } else {
                run += g.text
                w = done + previewFont.advanceWidth(run)
            }
            // Without an emoji in what is kept, the plain text elides by itself ("").
            if (w > width)
                return Theme.emojiRich(kept + "\u2026")
            shown += g.text
            if (w + ellipsis <= width)
                kept = shown
        }
        return rich
    }

    // Centred in the visible area, not in the scrolling content.
    Label {
        parent: list
        anchors.centerIn: parent
        width: list.width - 48
        visible: list.count === 0
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: Theme.muted
        text: qsTr("No chats yet. Use the pencil button to start one.")
    }

    Menu {
        id: rowMenu
        property string convId: ""
        property string convTitle: ""
        property bool isGroup: false

        MenuItem {
            objectName: "main.convDelete"
            readonly property string command: "app.deleteConversation"
            text: qsTr("Delete chat")
            onTriggered: list.deleteRequested(rowMenu.convId, rowMenu.convTitle, rowMenu.isGroup)
        }
    }

    delegate: Rectangle {
        id: row

        required property string conv_id
        required property string title
        required property string kind
        required property string last_text
        required property real last_ts
        required property int unread
        required property string last_kind
        required property bool last_mine
        required property string last_status
        required property string last_sender
        required property real avatar_version

        readonly property bool current: conv_id === app.currentConvId
        readonly property bool shown: list.matches(title, last_text)
        readonly property bool isGroup: kind === "group"

        objectName: "main.conv." + conv_id
        width: list.width
        height: shown ? 72 : 0
        visible: shown
        color: current ? Theme.selection : mouse.containsMouse ? Theme.hover : "transparent"

        MouseArea {
            id: mouse
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.LeftButton | Qt.RightButton
            onClicked: (event) => {
                if (event.button === Qt.RightButton) {
                    rowMenu.convId = row.conv_id
                    rowMenu.convTitle = row.title
                    rowMenu.isGroup = row.isGroup
                    rowMenu.popup()
                } else {
                    app.openConversation(row.conv_id)
                }
            }
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 12
            spacing: 12

            Avatar {
                objectName: "main.convAvatar." + row.conv_id
                Layout.alignment: Qt.AlignVCenter
                size: 52
                name: row.title
                username: row.isGroup ? "" : row.conv_id
                group: row.isGroup
                version: row.isGroup ? 0 : row.avatar_version
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 4

                RowLayout {
                    Layout.fillWidth: true
                    Layout.minimumHeight: typing.implicitHeight
                    spacing: 4

                    Icon {
                        visible: row.isGroup
                        name: "group"
                        size: 16
                        strokeWidth: 2
                        color: row.current ? Theme.inkSelection : Theme.fg
                    }
                    Label {
                        Layout.preferredWidth: implicitWidth
                        Layout.minimumWidth: 0
                        text: row.title
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: Theme.textMessage
                        font.weight: Font.DemiBold
                        color: row.current ? Theme.inkSelection : Theme.fg
                    }
                    TypingIndicator {
                        id: typing
                        objectName: "main.convTyping." + row.conv_id
                        Layout.leftMargin: 4
                        active: !row.isGroup && app.typingConvs.indexOf(row.conv_id) >= 0
                        tint: row.current ? Theme.inkSelection : Theme.primary
                    }
                    Item { Layout.fillWidth: true }
                    StatusTicks {
                        visible: row.last_mine && row.last_status !== ""
                        status: row.last_status
                        tint: row.current ? Theme.inkSelection : Theme.muted
                        readTint: row.current ? Theme.inkSelection : Theme.readTick
                    }
                    Label {
                        objectName: "main.convTime." + row.conv_id
                        text: list.timeText(row.last_ts)
                        font.pixelSize: Theme.textSmall
                        color: row.current ? Theme.inkSelection : Theme.muted
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6

                    Label {
                        objectName: "main.convPreview." + row.conv_id
                        Layout.fillWidth: true
                        // Its width comes from the row alone, never from its text, which is cut to it.
                        Layout.preferredWidth: 0
                        readonly property string plain: list.preview(row.last_kind, row.last_text, row.last_mine,
                                                                     row.last_sender, row.isGroup)
                        // Emoji come from the colour emoji font.
                        readonly property string rich: list.richPreview(plain, width)
                        text: rich !== "" ? rich : plain
                        textFormat: rich !== "" ? Text.RichText : Text.PlainText
                        clip: rich !== ""
                        maximumLineCount: 1
                        elide: Text.ElideRight
                        font.pixelSize: Theme.textBody
                        color: row.current ? Theme.inkSelection : Theme.muted
                        opacity: row.current ? 0.9 : 1
                    }
                    Rectangle {
                        visible: row.unread > 0
                        implicitHeight: 22
                        implicitWidth: Math.max(22, badge.implicitWidth + 12)
                        radius: 11
                        color: row.current ? Theme.inkSelection : Theme.primary

                        Label {
                            id: badge
                            anchors.centerIn: parent
                            text: row.unread > 999 ? "999+" : String(row.unread)
                            font.pixelSize: Theme.textSmall
                            font.weight: Font.DemiBold
                            color: row.current ? Theme.selection : Theme.inkPrimary
                        }
                    }
                }
            }
        }
    }
}
