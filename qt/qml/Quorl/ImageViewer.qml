import QtCore
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs

// One image message over the whole window, with "Save as".
Popup {
    id: viewer

    property string msgId: ""

    function show(id) {
        msgId = id
        open()
    }

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 800
    height: parent ? parent.height : 600
    padding: 0
    modal: true
    // The keys come here while open, so that Escape closes it whatever had them before.
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: msgId = ""

    background: Rectangle { color: "#000000"; opacity: 0.85 }

    contentItem: Item {
        Image {
            id: picture
            objectName: "viewer.image"
            anchors.fill: parent
            anchors.margins: 48
            asynchronous: true
            cache: false
            fillMode: Image.PreserveAspectFit
            source: viewer.msgId !== "" ? "image://media/att/" + encodeURIComponent(viewer.msgId) : ""

            MouseArea {
                anchors.fill: parent
                onClicked: viewer.close()
            }
        }

        Row {
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 10
            spacing: 6

            IconButton {
                iconName: "download"
                iconColor: "#ffffff"
                tip: qsTr("Save as")
                command: "app.saveAttachment"
                available: Features.available(command)
                focusPolicy: Qt.NoFocus
                onClicked: saveDialog.open()
            }
            IconButton {
                iconName: "close"
                iconColor: "#ffffff"
                tip: qsTr("Close")
                command: "screen"
                focusPolicy: Qt.NoFocus
                onClicked: viewer.close()
            }
        }
    }

    FileDialog {
        id: saveDialog
        currentFolder: StandardPaths.writableLocation(StandardPaths.HomeLocation)
        title: qsTr("Save as")
        fileMode: FileDialog.SaveFile
        onAccepted: app.saveAttachment(viewer.msgId, selectedFile)
    }
}
