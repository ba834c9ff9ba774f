import QtQuick

// The delivery state of an own message: a clock while sending, one tick once sent, two read-coloured ticks
// once read (the second slides in and the pair pops when it turns read on screen), a cross in the danger colour
// once sending was given up.
Item {
    id: ticks

    property string status: ""
    property color tint: Theme.muted
    property color readTint: Theme.readTick
    property int size: 16
    readonly property bool read: status === "read"
    readonly property bool animate: !app.testBuild
    property bool ready: false

    implicitWidth: size
    implicitHeight: size

    Component.onCompleted: ready = true

    onReadChanged: {
        if (read && ready && animate)
            pop.restart()
    }

    Icon {
        name: "clock"
        size: ticks.size
        strokeWidth: 2
        color: ticks.tint
        visible: ticks.status !== "read" && ticks.status !== "sent" && ticks.status !== "failed"
    }

    Item {
        id: pair
        width: ticks.size
        height: ticks.size
        visible: ticks.status === "read" || ticks.status === "sent"
        transformOrigin: Item.Center

        Icon {
            name: "checkA"
            size: ticks.size
            strokeWidth: 2
            color: ticks.read ? ticks.readTint : ticks.tint
            Behavior on color {
                enabled: ticks.animate && ticks.ready
                ColorAnimation { duration: 260 }
            }
        }
        Icon {
            name: "checkB"
            size: ticks.size
            strokeWidth: 2
            color: ticks.readTint
            opacity: ticks.read ? 1 : 0
            x: ticks.read ? 0 : -0.22 * ticks.size
            Behavior on opacity {
                enabled: ticks.animate && ticks.ready
                NumberAnimation { duration: 220; easing.type: Easing.OutCubic }
            }
            Behavior on x {
                enabled: ticks.animate && ticks.ready
                NumberAnimation { duration: 260; easing.type: Easing.OutBack }
            }
        }

        SequentialAnimation {
            id: pop
            NumberAnimation { target: pair; property: "scale"; to: 1.3; duration: 130; easing.type: Easing.OutQuad }
            NumberAnimation { target: pair; property: "scale"; to: 1; duration: 220; easing.type: Easing.OutBack }
        }
    }

    Icon {
        objectName: "ticks.failed"
        name: "close"
        size: ticks.size
        strokeWidth: 2
        color: Theme.danger
        visible: ticks.status === "failed"
    }
}
