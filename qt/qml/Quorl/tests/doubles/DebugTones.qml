import QtQuick

// Test builds only: a hidden mark under the call bar that tells a test the bar's test slot is loaded.
Item {
    width: 1
    height: 0

    Text {
        objectName: "call.debugTones"
        visible: false
        text: "debug tones"
    }
}
