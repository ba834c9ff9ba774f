import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Choosing the square of a picture that becomes the profile photo: the picture always covers the square
// viewport, panned by dragging and zoomed by the wheel, the slider or the buttons; a round mask previews the
// round avatar.
Popup {
    id: dialog

    property url source: ""
    readonly property real minZoom: 1
    readonly property real maxZoom: 5
    property real zoom: 1
    property real tx: 0
    property real ty: 0
    readonly property real side: area.width
    readonly property bool ready: picture.status === Image.Ready && picture.implicitWidth > 0
                                  && picture.implicitHeight > 0
    readonly property real baseScale: ready ? side / Math.min(picture.implicitWidth, picture.implicitHeight) : 1
    readonly property real dispW: picture.implicitWidth * baseScale * zoom
    readonly property real dispH: picture.implicitHeight * baseScale * zoom

    function openWith(url) {
        source = url
        zoom = 1
        tx = 0
        ty = 0
        open()
    }

    // The picture's edges never enter the viewport.
    function clampPan() {
        const mx = Math.max(0, (dispW - side) / 2)
        const my = Math.max(0, (dispH - side) / 2)
        tx = Math.min(mx, Math.max(-mx, tx))
        ty = Math.min(my, Math.max(-my, ty))
    }

    // Zooms about the viewport's centre: the offsets scale with the picture.
    function setZoom(z) {
        const nz = Math.min(maxZoom, Math.max(minZoom, z))
        const k = nz / zoom
        zoom = nz
        tx = tx * k
        ty = ty * k
        clampPan()
    }

    // The viewport's square as fractions of the picture.
    function confirm() {
        const left = side / 2 + tx - dispW / 2
        const top = side / 2 + ty - dispH / 2
        app.setAvatarCropped(source, -left / dispW, -top / dispH, side / dispW, side / dispH)
        close()
    }

    parent: Overlay.overlay
    anchors.centerIn: Overlay.overlay
    width: Math.min(400, (parent ? parent.width : 420) - 48)
    padding: 22
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    onClosed: source = ""
    onZoomChanged: zoomSlider.value = zoom

    Overlay.modal: Rectangle { color: Theme.scrim }
    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: app.testBuild ? 0 : 120 }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: app.testBuild ? 0 : 100 }
    }
    background: Rectangle {
        radius: 14
        color: Theme.bg
        border.width: 1
        border.color: Theme.line
    }

    contentItem: ColumnLayout {
        objectName: "avatarCrop.dialog"
        spacing: 14

        Label {
            Layout.fillWidth: true
            text: qsTr("Edit photo")
            color: Theme.fg
            font.pixelSize: Theme.textHeading
            font.weight: Font.DemiBold
        }

        Rectangle {
            id: area
            objectName: "avatarCrop.area"
            Layout.fillWidth: true
            Layout.preferredHeight: width
            color: "#000000"
            clip: true

            Image {
                id: picture
                source: dialog.source
                autoTransform: true
                sourceSize.width: 2048
                sourceSize.height: 2048
                smooth: true
                mipmap: true
                asynchronous: true
                width: dialog.dispW
                height: dialog.dispH
                x: (dialog.side - dialog.dispW) / 2 + dialog.tx
                y: (dialog.side - dialog.dispH) / 2 + dialog.ty
            }
            Canvas {
                id: mask
                anchors.fill: parent
                onWidthChanged: requestPaint()
                onHeightChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    ctx.fillStyle = Qt.rgba(0, 0, 0, 0.55)
                    ctx.beginPath()
                    ctx.rect(0, 0, width, height)
                    ctx.arc(width / 2, height / 2, Math.min(width, height) / 2, 0, 2 * Math.PI, true)
                    ctx.closePath()
                    ctx.fill()
                }
            }
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: "transparent"
                border.width: 1
                border.color: "#ccffffff"
            }
            Label {
                objectName: "avatarCrop.error"
                anchors.centerIn: parent
                visible: picture.status === Image.Error
                text: qsTr("Cannot read the image")
                color: "#ffffff"
            }
            MouseArea {
                id: drag
                anchors.fill: parent
                enabled: dialog.ready
                cursorShape: pressed ? Qt.ClosedHandCursor : Qt.OpenHandCursor
                property point last
                onPressed: (mouse) => last = Qt.point(mouse.x, mouse.y)
                onPositionChanged: (mouse) => {
                    dialog.tx += mouse.x - last.x
                    dialog.ty += mouse.y - last.y
                    last = Qt.point(mouse.x, mouse.y)
                    dialog.clampPan()
                }
                onWheel: (wheel) => {
                    if (wheel.angleDelta.y !== 0)
                        dialog.setZoom(dialog.zoom * Math.pow(1.1, wheel.angleDelta.y / 120))
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 4

            IconButton {
                objectName: "avatarCrop.zoomOut"
                command: "screen"
                size: 32
                iconName: "minus"
                tip: qsTr("Zoom out")
                enabled: dialog.ready && dialog.zoom > dialog.minZoom
                onClicked: dialog.setZoom(dialog.zoom / 1.25)
            }
            Slider {
                id: zoomSlider
                objectName: "avatarCrop.zoom"
                Layout.fillWidth: true
                from: dialog.minZoom
                to: dialog.maxZoom
                value: dialog.minZoom
                enabled: dialog.ready
                onMoved: dialog.setZoom(value)
            }
            IconButton {
                objectName: "avatarCrop.zoomIn"
                command: "screen"
                size: 32
                iconName: "plus"
                tip: qsTr("Zoom in")
                enabled: dialog.ready && dialog.zoom < dialog.maxZoom
                onClicked: dialog.setZoom(dialog.zoom * 1.25)
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            Item { Layout.fillWidth: true }
            AppButton {
                objectName: "avatarCrop.cancel"
                command: "screen"
                kind: "flat"
                text: qsTr("Cancel")
                onClicked: dialog.close()
            }
            AppButton {
                objectName: "avatarCrop.confirm"
                command: "app.setAvatarCropped"
                enabled: dialog.ready
                text: qsTr("Set photo")
                onClicked: dialog.confirm()
            }
        }
    }
}
