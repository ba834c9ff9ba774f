import QtQuick

// Test builds only: a path field beside the photo picker that hands a picture file to the avatar crop dialog
// without the platform's file dialog. Return in the field, or choose(), hands on the path.
Item {
    id: root
    property alias path: field.text
    signal chosen(string path)
    function choose() { chosen(path) }

    width: 12
    height: 1

    TextInput {
        id: field
        objectName: "settings.testAvatarPath"
        anchors.fill: parent
        opacity: 0
        onAccepted: root.choose()
    }
}
