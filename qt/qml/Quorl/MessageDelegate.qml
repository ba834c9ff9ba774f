import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One message of the open conversation: a bubble (or a sticker), own messages at the right edge, with the
// local time and, for own messages, the delivery ticks. Message text is data and is shown as plain text.
// The part of each kind (MessageSticker, MessageImage, MessageFile, MessageVoice) reads the row's fields.
Item {
    id: row

    required property string msg_id
    required property string sender
    required property string text
    required property real sent_ts
    required property bool mine
    required property bool undecryptable
    required property string kind
    required property string status
    required property string file_name
    required property string caption
    required property bool downloaded
    required property bool failed
    required property string sticker_id
    required property string sticker_emoji
    required property int duration_ms
    required property var waveform
    required property int img_width
    required property int img_height
    required property real size
    required property real progress
    required property bool has_thumb

    property bool isGroup: false
    readonly property bool showSender: isGroup && !mine
    readonly property real maxBubble: Math.min(0.72 * width, 480)
    readonly property string timeText: Qt.formatTime(new Date(sent_ts), "HH:mm")

    readonly property color inkColor: mine ? Theme.inkMine : Theme.inkTheirs
    readonly property color metaColor: mine ? Theme.mineMeta : Theme.muted
    readonly property color accentColor: mine ? Theme.mineMeta : Theme.primary
    // A placeholder row: the content could not be decrypted, or is of a kind this version cannot show.
    readonly property bool placeholder: undecryptable || kind === "unsupported"
    readonly property string bodyText: undecryptable ? qsTr("(message could not be decrypted)")
                                     : kind === "unsupported" ? qsTr("(this message cannot be shown in this version)")
                                     : kind === "text" ? text : caption
    readonly property string safeId: encodeURIComponent(msg_id)

    signal imageClicked(string id)
    signal saveRequested(string id, string name)
    signal contextRequested(string id, string text, bool canCopyImage, bool mine)

    function requestContext() {
        const t = placeholder ? "" : kind === "text" ? text : kind === "sticker" ? sticker_emoji : caption
        const c = kind === "sticker" || (kind === "image" && downloaded)
        contextRequested(msg_id, t, c, mine)
    }

    function sizeText(n) {
        if (n < 1024)
            return n + " B"
        if (n < 1048576)
            return (Math.round(n / 1024 * 10) / 10).toFixed(1) + " KB"
        return (Math.round(n / 1048576 * 10) / 10).toFixed(1) + " MB"
    }

    function durationText(ms) {
        const s = Math.round(ms / 1000)
        const rest = s % 60
        return Math.floor(s / 60) + ":" + (rest < 10 ? "0" : "") + rest
    }

    implicitHeight: line.implicitHeight + 2
    height: implicitHeight

    RowLayout {
        id: line
        anchors.left: row.mine ? undefined : parent.left
        anchors.right: row.mine ? parent.right : undefined
        layoutDirection: row.mine ? Qt.RightToLeft : Qt.LeftToRight
        spacing: 8

        Avatar {
            Layout.alignment: Qt.AlignBottom
            visible: row.showSender
            size: 34
            name: row.sender
            username: row.sender
            version: app.avatarRevision >= 0 ? app.avatarVersion(row.sender) : 0
        }

        // Sticker: no bubble
        MessageSticker {
            visible: row.kind === "sticker"
            message: row
        }

        // Bubble for every other kind
        Rectangle {
            id: bubble
            visible: row.kind !== "sticker"
            implicitWidth: Math.min(row.maxBubble, content.implicitWidth + 22)
            implicitHeight: content.implicitHeight + 14
            radius: 14
            color: row.mine ? Theme.mine : Theme.theirs
            border.width: row.undecryptable ? 1 : 0
            border.color: Theme.line

            // The almost square corner on the sender's side.
            Rectangle {
                width: 14
                height: 14
                radius: 3
                anchors.bottom: parent.bottom
                anchors.left: row.mine ? undefined : parent.left
                anchors.right: row.mine ? parent.right : undefined
                color: bubble.color
            }

            // The message text's natural width, its widest line (see the text row). Measured at once, as plain
            // text: a rich text is measured only once laid out. Its emoji are measured apart, in the colour
            // emoji font that draws them, wider than the text font's: rounded up, since a line a fraction too
            // narrow would wrap its last word.
            Text {
                id: natural
                visible: false
                text: row.bodyText
                textFormat: Text.PlainText
                font: body.font
            }
            FontMetrics { id: textFont; font: body.font }
            FontMetrics { id: emojiFont; font.family: Theme.emojiFamily; font.pixelSize: body.font.pixelSize }
            readonly property real naturalWidth: {
                if (body.rich === "")
                    return natural.implicitWidth
                // Read here so that the width follows the fonts: measuring is a call, which binds to nothing.
                const fonts = [textFont.font, emojiFont.font]
                return Math.ceil(Math.max(...row.bodyText.split("\n").map(
                                              line => Theme.richLineWidth(line, textFont, emojiFont))))
            }

            MouseArea {
                objectName: row.kind !== "sticker" ? "chat.msg." + row.msg_id : ""
                anchors.fill: parent
                acceptedButtons: Qt.RightButton
                onClicked: row.requestContext()
            }

            ColumnLayout {
                id: content
                x: 11
                y: 7
                width: bubble.width - 22
                spacing: 4

                Label {
                    objectName: "chat.msgSender." + row.msg_id
                    visible: row.showSender
                    text: row.sender
                    textFormat: Text.PlainText
                    color: Theme.nameColor(row.sender)
                    font.pixelSize: Theme.textNote
                    font.weight: Font.DemiBold
                }

                MessageImage {
                    visible: row.kind === "image"
                    message: row
                }
                MessageFile {
                    visible: row.kind === "file"
                    message: row
                }
                MessageVoice {
                    visible: row.kind === "voice"
                    message: row
                }

                // Text row: the text, then the time at the right edge, beside the text's last line. Placed by
                // hand rather than by a layout: a layout takes a rich text's width for a hint before the text
                // is laid out, and a wrapped text's own implicit width follows the width it was last given,
                // so a bubble would keep a narrow column's wrapping after the window grows again. The width
                // the row asks for comes from the text's natural width, measured apart.
                Item {
                    id: textRow
                    Layout.fillWidth: true
                    readonly property real textRoom: row.maxBubble - 80
                    implicitWidth: (body.visible ? Math.min(bubble.naturalWidth, textRoom) + 8 : 0) + meta.implicitWidth
                    implicitHeight: Math.max(body.visible ? body.height : 0, meta.implicitHeight)

                    Label {
                        id: body
                        objectName: "chat.msgText." + row.msg_id
                        width: Math.max(0, Math.min(textRow.textRoom, textRow.width - 8 - meta.implicitWidth))
                        // Emoji come from the colour emoji font; a text without emoji stays plain text.
                        readonly property string rich: Theme.emojiRich(row.bodyText)
                        visible: row.bodyText !== ""
                        text: rich !== "" ? rich : row.bodyText
                        textFormat: rich !== "" ? Text.RichText : Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.textMessage
                        font.italic: row.placeholder
                        color: row.placeholder ? Theme.muted : row.inkColor
                    }
                    Row {
                        id: meta
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        spacing: 3

                        Label {
                            anchors.bottom: parent.bottom
                            text: row.timeText
                            font.pixelSize: Theme.textTiny
                            color: row.metaColor
                        }
                        StatusTicks {
                            anchors.bottom: parent.bottom
                            visible: row.mine && row.status !== ""
                            status: row.status
                            tint: row.mine ? Theme.mineMeta : Theme.muted
                            size: 15
                        }
                        // A text that could not be sent goes out again, as a new message, with one click.
                        AbstractButton {
                            objectName: "chat.resend." + row.msg_id
                            readonly property string command: "app.sendText"
                            anchors.bottom: parent.bottom
                            visible: row.mine && row.status === "failed" && row.kind === "text" && row.text !== ""
                            implicitWidth: resendLabel.implicitWidth
                            implicitHeight: resendLabel.implicitHeight
                            background: null
                            contentItem: Label {
                                id: resendLabel
                                text: qsTr("Send again")
                                font.pixelSize: Theme.textTiny
                                font.underline: true
                                color: Theme.danger
                            }
                            onClicked: app.sendText(row.text)
                        }
                    }
                }
            }
        }
    }
}
