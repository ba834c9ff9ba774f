import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A full-width row: the label at the left and a themed on/off switch at the right.
Switch {
    id: control

    // What a toggle asks for: "app.<operation>" of the controller, or "screen".
    property string command: "screen"

    Layout.fillWidth: true
    padding: 6
    hoverEnabled: true

    indicator: Rectangle {
        implicitWidth: 40
        implicitHeight: 22
        x: control.width - control.rightPadding - width
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: 11
        color: control.checked ? Theme.primary : Theme.field
        border.width: 1
        border.color: control.checked ? Theme.primary : Theme.line

        Rectangle {
            width: 18
            height: 18
            radius: 9
            y: 2
            x: control.checked ? 20 : 2
            color: "#ffffff"
            Behavior on x {
                NumberAnimation { duration: app.testBuild ? 0 : 120; easing.type: Easing.Linear }
            }
        }
    }

    contentItem: Text {
        text: control.text
        color: Theme.fg
        font.pixelSize: Theme.textBody
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
        rightPadding: control.indicator.width + 10
        textFormat: Text.PlainText
    }
}
