import QtQuick
import QtQuick.Controls

// The short notice of the controller (app.toast), white on a dark pill; shown while there is one.
Label {
    visible: app.toast !== ""
    text: app.toast
    textFormat: Text.PlainText
    color: "#ffffff"
    font.pixelSize: Theme.textNote
    topPadding: 8
    bottomPadding: 8
    leftPadding: 14
    rightPadding: 14
    background: Rectangle {
        radius: 8
        color: Qt.rgba(0.08, 0.10, 0.12, 0.88)
    }
}
