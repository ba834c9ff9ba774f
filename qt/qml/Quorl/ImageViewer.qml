import QtQuick
import QtQuick.Controls

// One image message over the whole window, with "Save as".
Popup {
    id: viewer

    property string msgId: ""
    // The buttons' hover disc on the dark backdrop: a faint white that keeps their white icons in sight.
    readonly property color buttonHover: Qt.rgba(1, 1, 1, 0.18)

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

        // The page's notice lies under the viewer: "Saved to …" shows here as well.
        Toast {
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 80
        }

        Row {
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 10
            spacing: 6

            IconButton {
                iconName: "download"
                iconColor: "#ffffff"
                hoverColor: viewer.buttonHover
                tip: qsTr("Save as")
                command: "app.saveAttachmentAs"
                focusPolicy: Qt.NoFocus
                onClicked: app.saveAttachmentAs(viewer.msgId, "")
            }
            IconButton {
                iconName: "close"
                iconColor: "#ffffff"
                hoverColor: viewer.buttonHover
                tip: qsTr("Close")
                command: "screen"
                focusPolicy: Qt.NoFocus
                onClicked: viewer.close()
            }
        }
    }
}
