import QtQuick
import QtQuick.Window

// One icon of the icon set at any size and colour: its path data drawn once into an image for each size,
// colour and stroke (the provider `icon` keeps it), at the screen's pixel density so that it stays crisp.
Item {
    id: icon

    property string name: ""
    property color color: Theme.muted
    property int size: 22
    property real strokeWidth: 1.8
    property bool filled: false

    implicitWidth: size
    implicitHeight: size

    Image {
        readonly property string path: Icons.paths[icon.name] !== undefined ? Icons.paths[icon.name] : ""
        readonly property int pixels: Math.ceil(icon.size * Screen.devicePixelRatio)

        width: icon.size
        height: icon.size
        smooth: true
        source: path === "" || pixels < 1 ? ""
                : "image://icon/" + pixels + "/" + String(icon.color).slice(1) + "/" + icon.strokeWidth + "/"
                  + (icon.filled ? "fill" : "stroke") + "/" + encodeURIComponent(path)
    }
}
