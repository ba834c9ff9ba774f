import QtQuick
import QtQuick.Controls

// The round flat toolbar button: one icon, a hover circle and a tooltip.
Button {
    id: control

    property string iconName: ""
    property color iconColor: control.hovered || control.checked ? Theme.primary : Theme.muted
    property int size: 38
    property string tip: ""

    implicitWidth: size
    implicitHeight: size
    padding: 0
    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    opacity: enabled ? 1 : 0.4

    ToolTip.visible: control.hovered && control.tip !== ""
    ToolTip.delay: 600
    ToolTip.text: control.tip

    background: Rectangle {
        implicitWidth: control.size
        implicitHeight: control.size
        radius: control.size / 2
        color: control.pressed || control.hovered || control.visualFocus ? Theme.hover : "transparent"
    }

    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            name: control.iconName
            size: Math.round(control.size * 0.58)
            color: control.iconColor
        }
    }
}
