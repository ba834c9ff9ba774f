import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One row of a menu list: an icon and a label.
AbstractButton {
    id: control

    property string iconName: ""
    property bool danger: false

    Layout.fillWidth: true
    implicitHeight: 44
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
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            text: control.text
            font.pixelSize: 14
            color: control.danger ? Theme.danger : Theme.fg
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
    }
}
