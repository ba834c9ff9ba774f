import QtQuick
import QtQuick.Controls

// The picture of a message row: the thumbnail until the full picture is there, a spinner while it downloads,
// a cross if it cannot be had; a click opens it in the viewer. Made for an image's row only.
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
        source: imageBox.message.has_thumb ? "image://media/thumb/" + imageBox.message.safeId : ""
    }
    Image {
        id: full
        anchors.fill: parent
        fillMode: Image.PreserveAspectCrop
        asynchronous: true
        cache: false
        sourceSize.width: 640
        sourceSize.height: 640
        source: imageBox.message.downloaded ? "image://media/att/" + imageBox.message.safeId : ""
    }
    // While the picture is not there: a dark disc with a busy indicator, or a cross once it cannot be had.
    Loader {
        anchors.centerIn: parent
        active: !imageBox.message.downloaded
        sourceComponent: Rectangle {
            width: 48
            height: 48
            radius: 24
            color: Qt.rgba(0, 0, 0, 0.45)

            BusyIndicator {
                anchors.centerIn: parent
                width: 40
                height: 40
                palette.dark: "#ffffff"
                visible: !imageBox.message.failed
                running: visible
            }
            Icon {
                anchors.centerIn: parent
                visible: imageBox.message.failed
                name: "close"
                color: "#ffffff"
            }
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
