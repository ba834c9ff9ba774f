import QtQuick
import QtQuick.Controls

// The picture of a message row: the thumbnail until the full picture is there, a spinner while it downloads,
// a cross if it cannot be had; a click opens it in the viewer. Every row holds one, shown for an image only.
Item {
    id: imageBox

    // The MessageDelegate of the row (a name of that type here would make the two files load each other).
    required property var message
    readonly property real boxWidth: Math.min(message.maxBubble - 22, 320)

    implicitWidth: boxWidth
    implicitHeight: message.img_width > 0 ? Math.min(360, boxWidth * message.img_height / message.img_width) : 200
    clip: true

    Image {
        id: thumb
        anchors.fill: parent
        visible: full.status !== Image.Ready
        fillMode: Image.PreserveAspectCrop
        asynchronous: true
        cache: false
        source: imageBox.message.kind === "image" && imageBox.message.has_thumb
                ? "image://media/thumb/" + imageBox.message.safeId : ""
    }
    Image {
        id: full
        anchors.fill: parent
        fillMode: Image.PreserveAspectCrop
        asynchronous: true
        cache: false
        sourceSize.width: 640
        sourceSize.height: 640
        source: imageBox.message.kind === "image" && imageBox.message.downloaded
                ? "image://media/att/" + imageBox.message.safeId : ""
    }
    Rectangle {
        anchors.centerIn: parent
        visible: !imageBox.message.downloaded
        width: 48
        height: 48
        radius: 24
        color: Qt.rgba(0, 0, 0, 0.45)

        BusyIndicator {
            anchors.centerIn: parent
            width: 40
            height: 40
            palette.dark: "#ffffff"
            visible: !imageBox.message.downloaded && !imageBox.message.failed
            running: visible && imageBox.message.kind === "image"
        }
        Icon {
            anchors.centerIn: parent
            visible: imageBox.message.failed
            name: "close"
            color: "#ffffff"
        }
    }
    AbstractButton {
        objectName: "chat.open." + imageBox.message.msg_id
        readonly property string command: "screen"
        anchors.fill: parent
        enabled: imageBox.message.downloaded
        onClicked: imageBox.message.imageClicked(imageBox.message.msg_id)
    }
}
