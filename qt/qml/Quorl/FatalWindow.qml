// Shown instead of the main window when the core library could not be opened: says why and offers Quit.
// Reads only `ui`, `Theme` and `fatalMessage`; it never touches `app`, which does not exist then.
import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: root

    width: 800
    height: 600
    visible: true
    title: ui.appName
    color: Theme.bg

    Column {
        anchors.centerIn: parent
        width: Math.min(root.width - 48, 480)
        spacing: 16

        Label {
            objectName: "fatal.heading"
            text: qsTr("%1 cannot start").arg(ui.appName)
            textFormat: Text.PlainText
            color: Theme.fg
            font.pixelSize: Theme.textTitle
            font.weight: Font.DemiBold
        }

        // The reason chosen by the failed open (already in the window's language), shown unchanged.
        Label {
            objectName: "fatal.error"
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.danger
            text: fatalMessage
        }

        AppButton {
            objectName: "fatal.quit"
            command: "screen"
            kind: "primary"
            text: qsTr("Quit")
            onClicked: Qt.quit()
        }
    }
}
