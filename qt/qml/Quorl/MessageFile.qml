import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The file of a message row: a button that downloads it (then saves it), its name, and its size, the share
// downloaded or why it cannot be had. Every row holds one, shown for a file only.
RowLayout {
    id: fileRow

    // The MessageDelegate of the row (a name of that type here would make the two files load each other).
    required property var message

    spacing: 10

    AbstractButton {
        objectName: fileRow.message.downloaded ? "chat.open." + fileRow.message.msg_id
                                               : "chat.download." + fileRow.message.msg_id
        implicitWidth: 44
        implicitHeight: 44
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
            BusyIndicator {
                anchors.centerIn: parent
                width: 36
                height: 36
                palette.dark: "#ffffff"
                visible: fileRow.message.progress >= 0 && !fileRow.message.downloaded
                running: visible && fileRow.message.kind === "file"
            }
        }
    }
    ColumnLayout {
        spacing: 2

        Label {
            Layout.maximumWidth: fileRow.message.maxBubble - 90
            text: fileRow.message.file_name
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            color: fileRow.message.inkColor
            font.weight: Font.DemiBold
        }
        Label {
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
