import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One row of a menu list: an icon and a label.
AbstractButton {
    id: control

    property string iconName: ""
    property bool danger: false
    // What a click asks for: "app.<operation>" of the controller, or "screen" for what stays on screen.
    property string command: ""

    Layout.fillWidth: true
    // A long label (such as the English permanent sign-out) wraps to a second line instead of being cut.
    implicitHeight: Math.max(44, label.implicitHeight + 16)
    implicitWidth: 200
    padding: 0
    hoverEnabled: true
    opacity: enabled ? 1 : 0.45

    background: Rectangle {
        color: control.pressed || control.hovered || control.visualFocus ? Theme.hover : "transparent"
    }

    contentItem: RowLayout {
        spacing: 16

        Icon {
            Layout.leftMargin: 18
            Layout.alignment: Qt.AlignVCenter
            name: control.iconName
            size: 21
            color: control.danger ? Theme.danger : Theme.muted
        }
        Text {
            id: label
            Layout.fillWidth: true
            Layout.rightMargin: 12
            Layout.alignment: Qt.AlignVCenter
            text: control.text
            font.pixelSize: Theme.textBody
            color: control.danger ? Theme.danger : Theme.fg
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
    }
}
