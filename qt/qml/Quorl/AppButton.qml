import QtQuick
import QtQuick.Controls

// The themed push button in four kinds: primary, soft, flat and danger.
Button {
    id: control

    property string kind: "primary"
    property bool grayWhenDisabled: false
    // What a click asks for: "app.<operation>" of the controller, or "screen" for what stays on screen.
    property string command: ""
    readonly property color fill: kind === "primary" ? Theme.primary
                                : kind === "danger" ? Theme.danger
                                : kind === "soft" ? Theme.soft
                                : "transparent"
    readonly property color ink: kind === "primary" ? Theme.inkPrimary
                               : kind === "danger" ? "#ffffff"
                               : kind === "soft" ? Theme.primary
                               : kind === "flat" ? (control.hovered ? Theme.fg : Theme.primary)
                               : Theme.primary
    readonly property color backgroundColor: {
        if (!control.enabled && control.grayWhenDisabled)
            return Theme.line
        if (!control.enabled)
            return Qt.rgba(fill.r, fill.g, fill.b, fill.a * 0.45)
        if (control.pressed)
            return kind === "flat" ? fill : Qt.darker(fill, 1.12)
        if (control.hovered)
            return kind === "flat" ? Theme.hover : Qt.lighter(fill, Theme.dark ? 1.15 : 1.06)
        return fill
    }
    readonly property color labelColor: control.enabled ? ink
                                      : control.grayWhenDisabled ? Theme.muted
                                      : Qt.rgba(ink.r, ink.g, ink.b, 0.6)

    implicitHeight: 40
    hoverEnabled: true
    font.pixelSize: Theme.textBody
    font.weight: Font.DemiBold

    background: Rectangle {
        radius: 8
        color: control.backgroundColor
        border.width: control.visualFocus ? 2 : 0
        border.color: Theme.primary
    }

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.labelColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        textFormat: Text.PlainText
    }
}
