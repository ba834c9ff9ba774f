// Shown instead of the main window when the core library could not be opened: says why and offers Quit.
// Reads only `ui` and `fatalMessage`.
import QtQuick
import QtQuick.Controls.Basic

ApplicationWindow {
    id: root

    // The colours of the active palette's mode, following `ui.theme`, `ui.followSystem` and the system.
    readonly property bool dark: ui.theme === "dark" || (ui.followSystem && ui.systemDark)
    readonly property color bg: dark ? "#17212b" : "#ffffff"
    readonly property color fg: dark ? "#e9edf2" : "#171c26"
    readonly property color danger: dark ? "#f2626a" : "#e2434b"
    readonly property color primary: dark ? "#5eb5f7"
                                          : ({ "purple": "#8257e6", "gray": "#4d5866" })[ui.theme] || "#3390ec"
    readonly property color inkPrimary: dark ? "#0e1621" : "#ffffff"

    width: 800
    height: 600
    visible: true
    title: ui.appName
    color: bg

    Column {
        anchors.centerIn: parent
        width: Math.min(root.width - 48, 480)
        spacing: 16

        Label {
            objectName: "fatal.heading"
            text: qsTr("%1 cannot start").arg(ui.appName)
            textFormat: Text.PlainText
            color: root.fg
            font.pixelSize: 22
            font.weight: Font.DemiBold
        }

        Label {
            objectName: "fatal.error"
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: root.danger
            text: fatalMessage
        }

        Button {
            id: quitButton
            objectName: "fatal.quit"
            text: qsTr("Quit")
            onClicked: Qt.quit()

            contentItem: Text {
                text: quitButton.text
                textFormat: Text.PlainText
                color: root.inkPrimary
                font.pixelSize: 14
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                implicitWidth: 96
                implicitHeight: 36
                radius: 8
                color: quitButton.down ? Qt.darker(root.primary, 1.15) : root.primary
            }
        }
    }
}
