import QtQuick
import QtQuick.Controls

// One message of the open conversation: a bubble (or a sticker), own messages at the right edge, with the
// local time and, for own messages, the delivery ticks. Message text is data and is shown as plain text.
// The part of each kind (MessageSticker, MessageImage, MessageFile, MessageVoice) reads the row's fields.
//
// A row has its final size as soon as it is made: every width and height below follows from the row's fields,
// its width and measured text, never from a layout pass. The list places rows by their heights, and a row that
// changed its height after a layout pass would move every row after it and the list's end with it. Only the
// parts that the message's kind shows are made.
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

    // The row: the avatar, then the sticker or the bubble 8 px beside it, along the sender's edge; the avatar
    // stands at the row's bottom.
    readonly property Item body: shownBody.count > 0 ? shownBody.itemAt(0) : null
    readonly property real lineHeight: Math.max(showSender ? 34 : 0, body ? body.height : 0)
    implicitHeight: lineHeight + 2
    height: implicitHeight

    Loader {
        active: row.showSender
        y: row.lineHeight - 34
        sourceComponent: Avatar {
            size: 34
            name: row.sender
            username: row.sender
            version: app.avatarRevision >= 0 ? app.avatarVersion(row.sender) : 0
        }
    }

    // The sticker or the bubble, made by a repeater of one, which places it in the row itself: what is read
    // from an element of the row and not found on it is then found on the row.
    Repeater {
        id: shownBody
        model: 1
        delegate: row.kind === "sticker" ? sticker : bubble
    }

    Component {
        id: sticker
        MessageSticker {
            x: row.mine ? row.width - width : row.showSender ? 34 + 8 : 0
            y: (row.lineHeight - height) / 2
            message: row
        }
    }

    Component {
        id: bubble

        Rectangle {
            id: bubbleBox
            readonly property Item part: shownPart.count > 0 ? shownPart.itemAt(0) : null
            x: row.mine ? row.width - width : row.showSender ? 34 + 8 : 0
            y: (row.lineHeight - height) / 2
            // The bubble is as wide as its widest part asks, up to the row's limit.
            implicitWidth: Math.min(row.maxBubble, Math.max(senderName.shownWidth, part ? part.width : 0,
                                                            textRow.naturalWidth) + 22)
            // The text row is the content's last part and its top already stands below the 7 px above the
            // content: 7 px more below it.
            implicitHeight: textRow.y + textRow.height + 7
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
                color: bubbleBox.color
            }

            MouseArea {
                objectName: "chat.msg." + row.msg_id
                anchors.fill: parent
                acceptedButtons: Qt.RightButton
                onClicked: row.requestContext()
            }

            // The content, 11 px in from the sides and 7 px from the top: the sender's name, the part of the
            // message's kind and the text row, 4 px apart.
            Label {
                id: senderName
                objectName: "chat.msgSender." + row.msg_id
                readonly property real shownWidth: visible ? implicitWidth : 0
                x: 11
                y: 7
                visible: row.showSender
                text: row.sender
                textFormat: Text.PlainText
                color: Theme.nameColor(row.sender)
                font.pixelSize: Theme.textNote
                font.weight: Font.DemiBold
            }

            // The part of the message's kind, made for a picture, a file or a voice note only.
            readonly property real partTop: senderName.visible ? senderName.y + senderName.implicitHeight + 4 : 7
            Repeater {
                id: shownPart
                model: row.kind === "image" || row.kind === "file" || row.kind === "voice" ? 1 : 0
                delegate: row.kind === "image" ? imagePart : row.kind === "file" ? filePart : voicePart
            }
            Component {
                id: imagePart
                MessageImage { x: 11; y: bubbleBox.partTop; message: row }
            }
            Component {
                id: filePart
                MessageFile { x: 11; y: bubbleBox.partTop; message: row }
            }
            Component {
                id: voicePart
                MessageVoice { x: 11; y: bubbleBox.partTop; message: row }
            }

            // Text row: the text, then the time at the right edge, beside the text's last line. The text's
            // width comes from its natural width, measured line by line as the label lays its lines out (a
            // text's emoji in the colour emoji font that draws them; rounded up, since a line a fraction too
            // narrow would wrap its last word), and from the room the bubble has.
            Item {
                id: textRow
                readonly property real textRoom: row.maxBubble - 80
                readonly property bool hasText: row.bodyText !== ""
                readonly property real naturalText: {
                    if (!hasText)
                        return 0
                    const font = messageText.font
                    const lines = row.bodyText.split("\n")
                    return Math.ceil(Math.max(...lines.map(line => messageText.rich === ""
                                                            ? textWidths.lineWidth(line, font)
                                                            : textWidths.richLineWidth(Theme.graphemes(line), font,
                                                                                       Theme.emojiFamily))))
                }
                readonly property real naturalWidth: (hasText ? Math.min(naturalText, textRoom) + 8 : 0) + meta.width

                x: 11
                y: bubbleBox.part ? bubbleBox.partTop + bubbleBox.part.height + 4 : bubbleBox.partTop
                width: bubbleBox.width - 22
                height: Math.max(hasText ? messageText.height : 0, meta.height)

                Label {
                    id: messageText
                    objectName: "chat.msgText." + row.msg_id
                    width: Math.max(0, Math.min(textRow.textRoom, textRow.width - 8 - meta.width))
                    // Emoji come from the colour emoji font; a text without emoji stays plain text.
                    readonly property string rich: Theme.emojiRich(row.bodyText)
                    visible: textRow.hasText
                    text: rich !== "" ? rich : row.bodyText
                    textFormat: rich !== "" ? Text.RichText : Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.textMessage
                    font.italic: row.placeholder
                    color: row.placeholder ? Theme.muted : row.inkColor
                }

                // The time, then the delivery ticks of an own message and, for a text that could not be sent,
                // the offer to send it again, 3 px apart, at the row's bottom right.
                Item {
                    id: meta
                    x: textRow.width - width
                    y: textRow.height - height
                    width: time.implicitWidth + (ticks.item ? 3 + ticks.width : 0) + (resend.item ? 3 + resend.width : 0)
                    height: Math.max(time.implicitHeight, ticks.height, resend.height)

                    Label {
                        id: time
                        y: meta.height - height
                        text: row.timeText
                        font.pixelSize: Theme.textTiny
                        color: row.metaColor
                    }
                    Loader {
                        id: ticks
                        x: time.implicitWidth + 3
                        y: meta.height - height
                        active: row.mine && row.status !== ""
                        sourceComponent: StatusTicks {
                            status: row.status
                            tint: Theme.mineMeta
                            size: 15
                        }
                    }
                    // A text that could not be sent goes out again, as a new message, with one click.
                    Loader {
                        id: resend
                        x: ticks.x + (ticks.item ? ticks.width + 3 : 0)
                        y: meta.height - height
                        active: row.mine && row.status === "failed" && row.kind === "text" && row.text !== ""
                        sourceComponent: AbstractButton {
                            objectName: "chat.resend." + row.msg_id
                            readonly property string command: "app.sendText"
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
