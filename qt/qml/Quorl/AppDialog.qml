import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The small confirmation dialog: title, message, optional extra controls, Cancel and a confirm button.
// Confirming closes the dialog first and then emits confirmed().
Popup {
    id: dialog

    property string contentObjectName: ""
    property string title: ""
    property string message: ""
    property string cancelName: ""
    property string confirmName: ""
    property string confirmText: qsTr("OK")
    property bool danger: false
    property bool confirmEnabled: true
    // What confirming asks for: "app.<operation>" of the controller, or "screen".
    property string confirmCommand: "screen"
    default property alias extra: extraColumn.data

    signal confirmed()

    parent: Overlay.overlay
    anchors.centerIn: Overlay.overlay
    width: Math.min(380, (parent ? parent.width : 400) - 48)
    padding: 22
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    Overlay.modal: Rectangle { color: Theme.scrim }

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: app.testBuild ? 0 : 120 }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: app.testBuild ? 0 : 100 }
    }

    background: Rectangle {
        radius: 14
        color: Theme.bg
        border.width: 1
        border.color: Theme.line
    }

    contentItem: ColumnLayout {
        objectName: dialog.contentObjectName
        spacing: 12

        Label {
            Layout.fillWidth: true
            text: dialog.title
            color: Theme.fg
            font.pixelSize: Theme.textHeading
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
        Label {
            Layout.fillWidth: true
            visible: dialog.message !== ""
            text: dialog.message
            color: Theme.muted
            font.pixelSize: Theme.textBody
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
        ColumnLayout {
            id: extraColumn
            Layout.fillWidth: true
            spacing: 8
            visible: children.length > 0
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 6
            spacing: 8

            Item { Layout.fillWidth: true }
            AppButton {
                objectName: dialog.cancelName
                command: "screen"
                kind: "flat"
                text: qsTr("Cancel")
                onClicked: dialog.close()
            }
            AppButton {
                objectName: dialog.confirmName
                command: dialog.confirmCommand
                kind: dialog.danger ? "danger" : "primary"
                text: dialog.confirmText
                enabled: dialog.confirmEnabled
                onClicked: {
                    dialog.close()
                    dialog.confirmed()
                }
            }
        }
    }
}
