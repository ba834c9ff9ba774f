import QtQuick
import QtQuick.Controls

// The file of a message row: a button that downloads it (then saves it), its name, and its size, the share
// downloaded or why it cannot be had. Made for a file's row only; its size follows from its texts at once.
Item {
    id: fileRow

    // The MessageDelegate of the row (a name of that type here would make the two files load each other).
    required property var message

    implicitWidth: lines.x + Math.max(name.width, status.implicitWidth)
    implicitHeight: Math.max(button.height, lines.height)

    AbstractButton {
        id: button
        objectName: fileRow.message.downloaded ? "chat.open." + fileRow.message.msg_id
                                               : "chat.download." + fileRow.message.msg_id
        width: 44
        height: 44
        y: (fileRow.height - height) / 2
        readonly property string command: fileRow.message.downloaded ? "app.saveAttachmentAs" : "app.downloadAttachment"
        // A failed download disables the button without greying it: the line beside it says why.
        enabled: !fileRow.message.failed
        onClicked: {
            if (fileRow.message.downloaded)
                fileRow.message.saveRequested(fileRow.message.msg_id, fileRow.message.file_name)
            else
                app.downloadAttachment(fileRow.message.msg_id)
        }

        background: Rectangle { radius: 22; color: fileRow.message.accentColor }
        contentItem: Item {
            Icon {
                anchors.centerIn: parent
                visible: fileRow.message.progress < 0 || fileRow.message.downloaded
                name: fileRow.message.downloaded ? "file" : "download"
                color: "#ffffff"
            }
            Loader {
                anchors.centerIn: parent
                active: fileRow.message.progress >= 0 && !fileRow.message.downloaded
                sourceComponent: BusyIndicator {
                    width: 36
                    height: 36
                    palette.dark: "#ffffff"
                    running: true
                }
            }
        }
    }

    // The name above the status line, 2 px apart, 10 px beside the button.
    Item {
        id: lines
        x: button.width + 10
        y: (fileRow.height - height) / 2
        height: name.implicitHeight + 2 + status.implicitHeight

        Label {
            id: name
            width: Math.min(implicitWidth, fileRow.message.maxBubble - 90)
            text: fileRow.message.file_name
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            color: fileRow.message.inkColor
            font.weight: Font.DemiBold
        }
        Label {
            id: status
            y: name.implicitHeight + 2
            font.pixelSize: Theme.textSmall
            textFormat: Text.PlainText
            color: fileRow.message.failed ? Theme.danger : fileRow.message.metaColor
            text: fileRow.message.failed ? qsTr("Expired or unavailable")
                                         : (fileRow.message.progress >= 0 && !fileRow.message.downloaded
                                            ? Math.floor(fileRow.message.progress * 100 + 0.5) + "% · " : "")
                                           + fileRow.message.sizeText(fileRow.message.size)
        }
    }
}
