import QtQuick
import QtQuick.Controls

// The two language pills of the welcome page; each language is named in itself.
Row {
    spacing: 4

    Repeater {
        model: [{ "code": "zh", "label": "中文" }, { "code": "en", "label": "English" }]

        AbstractButton {
            id: pillButton
            required property var modelData
            readonly property bool current: ui.language === modelData.code

            implicitWidth: pillLabel.implicitWidth + 20
            implicitHeight: 28
            hoverEnabled: true
            readonly property string command: "ui.language"
            onClicked: ui.language = modelData.code

            background: Rectangle {
                radius: 14
                color: pillButton.current ? Theme.soft : pillButton.hovered ? Theme.hover : "transparent"
            }
            contentItem: Text {
                id: pillLabel
                text: pillButton.modelData.label
                font.pixelSize: Theme.textNote
                color: pillButton.current ? Theme.primary : Theme.muted
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
    }
}
