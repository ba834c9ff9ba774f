import QtQuick

// A user's round picture, or the gradient badge with the name's initial (always for a group, which is a
// rounded square).
Item {
    id: avatar

    property string name: ""
    property string username: ""
    property bool group: false
    property real version: 0
    property int size: 48

    // The picture's address; empty when there is nothing to ask for.
    readonly property string source: !group && username !== "" && version > 0
                                     ? "image://media/avatar/" + encodeURIComponent(username) + "/"
                                       + Math.floor(version).toString()
                                     : ""

    // The picture has arrived and decoded (the initials show otherwise).
    readonly property bool pictureShown: picture.status === Image.Ready

    implicitWidth: size
    implicitHeight: size

    Rectangle {
        anchors.fill: parent
        visible: picture.status !== Image.Ready
        radius: avatar.group ? avatar.size * 0.28 : avatar.size / 2
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.avatarTop(avatar.name) }
            GradientStop { position: 1; color: Theme.avatarBottom(avatar.name) }
        }

        Text {
            // The first whole character, never half of one: an emoji (👩‍💻 included) comes from the colour
            // emoji font.
            readonly property string initial: Theme.firstGrapheme(avatar.name)
            readonly property string initialRich: Theme.emojiRich(initial)
            anchors.centerIn: parent
            text: initial === "" ? "?" : initialRich !== "" ? initialRich : initial.toUpperCase()
            textFormat: initialRich !== "" ? Text.RichText : Text.PlainText
            color: "#ffffff"
            font.pixelSize: Math.max(1, Math.round(avatar.size * 0.42))
            font.weight: Font.DemiBold
        }
    }

    Image {
        id: picture
        anchors.fill: parent
        visible: status === Image.Ready
        source: avatar.source
        asynchronous: true
        cache: false
        smooth: true
        sourceSize.width: 2 * avatar.size
        sourceSize.height: 2 * avatar.size
    }
}
