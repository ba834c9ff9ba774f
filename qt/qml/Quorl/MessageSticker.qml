import QtQuick
import QtQuick.Controls

// The sticker of a message row: the picture without a bubble (its emoji until the picture is there), with the
// local time. Made for a sticker's row only.
Item {
    id: sticker

    // The MessageDelegate of the row (a name of that type here would make the two files load each other).
    required property var message

    implicitWidth: 160
    implicitHeight: 160

    Image {
        id: stickerImage
        anchors.fill: parent
        fillMode: Image.PreserveAspectFit
        sourceSize.width: 320
        sourceSize.height: 320
        smooth: true
        // Only the sixteen of the pack: any other id a peer sends shows as its emoji.
        source: /^s(0[1-9]|1[0-6])$/.test(sticker.message.sticker_id)
                ? "qrc:/stickers/" + sticker.message.sticker_id + ".png" : ""
    }
    Text {
        anchors.centerIn: parent
        visible: stickerImage.status !== Image.Ready
        text: sticker.message.sticker_emoji
        textFormat: Text.PlainText
        font.family: Theme.emojiFamily
        font.pixelSize: Theme.textSticker
    }
    Label {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        text: sticker.message.timeText
        color: "#ffffff"
        font.pixelSize: Theme.textTiny
        topPadding: 2
        bottomPadding: 2
        leftPadding: 6
        rightPadding: 6
        background: Rectangle { radius: 9; color: Theme.pill }
    }
    MouseArea {
        objectName: "chat.msg." + sticker.message.msg_id
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: sticker.message.requestContext()
    }
}
