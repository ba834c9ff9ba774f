import QtQuick
import QtQuick.Controls

// The round flat toolbar button: one icon, a hover circle and a tooltip.
Button {
    id: control

    property string iconName: ""
    property color iconColor: control.hovered || control.checked ? Theme.primary : Theme.muted
    property int size: 38
    property string tip: ""
    // The disc behind the icon while hovered, pressed or focused from the keyboard.
    property color hoverColor: Theme.hover
    // What a click asks for: "app.<operation>" of the controller, or "screen" for what stays on screen.
    property string command: ""

    implicitWidth: size
    implicitHeight: size
    padding: 0
    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    opacity: enabled ? 1 : 0.4

    ToolTip.visible: control.hovered && !control.pressed && !tipDismissed && ToolTip.text !== ""
    ToolTip.delay: 600
    ToolTip.text: control.tip

    // A click hides the tooltip until the pointer leaves, so that it never stays over the menu, sheet or
    // dialog that the click opened.
    property bool tipDismissed: false
    onClicked: tipDismissed = true
    onHoveredChanged: if (!hovered) tipDismissed = false

    background: Rectangle {
        implicitWidth: control.size
        implicitHeight: control.size
        radius: control.size / 2
        color: control.pressed || control.hovered || control.visualFocus ? control.hoverColor : "transparent"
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
