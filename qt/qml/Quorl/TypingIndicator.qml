import QtQuick
import QtQuick.Controls

// A small pill with three dots bouncing in a wave beside the word "typing".
Rectangle {
    id: pill

    property bool active: false
    property color tint: Theme.primary
    property int pixelSize: Theme.textSmall
    readonly property bool animate: !app.testBuild
    readonly property bool running: active && animate

    implicitWidth: content.implicitWidth + 14
    implicitHeight: Math.max(18, label.implicitHeight + 4)
    radius: height / 2
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.14)
    opacity: active ? 1 : 0
    scale: active ? 1 : 0.85
    visible: opacity > 0
    transformOrigin: Item.Left

    // No fade when the indicator is created already active.
    property bool ready: false
    Component.onCompleted: ready = true

    Behavior on opacity {
        enabled: pill.animate && pill.ready
        NumberAnimation { duration: 180; easing.type: Easing.OutCubic }
    }
    Behavior on scale {
        enabled: pill.animate && pill.ready
        NumberAnimation { duration: 220; easing.type: Easing.OutBack }
    }

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 5

        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 3

            Repeater {
                model: 3

                Rectangle {
                    id: dot
                    required property int index
                    property real offset: 0
                    width: 5
                    height: 5
                    radius: 2.5
                    color: pill.tint
                    opacity: 0.45
                    transform: Translate { y: dot.offset }

                    SequentialAnimation {
                        running: pill.running
                        loops: Animation.Infinite
                        onRunningChanged: {
                            if (!running) {
                                dot.offset = 0
                                dot.opacity = 0.45
                            }
                        }

                        PauseAnimation { duration: dot.index * 140 }
                        ParallelAnimation {
                            NumberAnimation { target: dot; property: "offset"; from: 0; to: -4; duration: 240; easing.type: Easing.OutQuad }
                            NumberAnimation { target: dot; property: "opacity"; from: 0.45; to: 1; duration: 240 }
                        }
                        ParallelAnimation {
                            NumberAnimation { target: dot; property: "offset"; from: -4; to: 0; duration: 240; easing.type: Easing.InQuad }
                            NumberAnimation { target: dot; property: "opacity"; from: 1; to: 0.45; duration: 240 }
                        }
                        PauseAnimation { duration: (2 - dot.index) * 140 + 200 }
                    }
                }
            }
        }

        Label {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("typing")
            color: pill.tint
            font.pixelSize: pill.pixelSize
            font.weight: Font.DemiBold
        }
    }
}
