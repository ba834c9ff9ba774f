import QtQuick
import QtQuick.Controls

// The themed single-line text field.
TextField {
    id: control

    implicitHeight: 42
    leftPadding: 12
    rightPadding: 12
    font.pixelSize: 14
    color: Theme.fg
    placeholderTextColor: Theme.muted
    selectionColor: Theme.primary
    selectedTextColor: Theme.inkPrimary

    background: Rectangle {
        radius: 10
        color: control.activeFocus ? Theme.bg : Theme.field
        border.width: control.activeFocus ? 2 : 1
        border.color: control.activeFocus ? Theme.primary : Theme.line
    }
}
