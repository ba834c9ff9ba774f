import QtQuick
import QtQuick.Shapes

// One icon of the icon set, drawn from its path data at any size and colour.
Item {
    id: icon

    property string name: ""
    property color color: Theme.muted
    property int size: 22
    property real strokeWidth: 1.8
    property bool filled: false

    implicitWidth: size
    implicitHeight: size

    // Multisampled layer for smooth edges on the graphics renderers; the software renderer antialiases itself.
    layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
    layer.samples: 4
    layer.smooth: true

    Shape {
        width: icon.size
        height: icon.size
        antialiasing: true

        ShapePath {
            scale: Qt.size(icon.size / 24, icon.size / 24)
            strokeColor: icon.filled ? "transparent" : icon.color
            strokeWidth: icon.filled ? -1 : icon.strokeWidth * icon.size / 24
            fillColor: icon.filled ? icon.color : "transparent"
            fillRule: ShapePath.OddEvenFill
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin

            PathSvg { path: Icons.paths[icon.name] !== undefined ? Icons.paths[icon.name] : "" }
        }
    }
}
