// Test-only main window: stands in for the screens' Main and shows only what the start-up tests look at.
import QtQuick
import QtQuick.Window

Window {
    objectName: "testMain"
    width: 320
    height: 240
    visible: true
    title: ui.appName

    Text {
        objectName: "page"
        text: app.page
        textFormat: Text.PlainText
    }
}
