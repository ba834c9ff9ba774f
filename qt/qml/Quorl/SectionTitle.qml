import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The heading of a section of the settings page.
Label {
    Layout.fillWidth: true
    Layout.topMargin: 8
    color: Theme.primary
    font.pixelSize: Theme.textNote
    font.weight: Font.DemiBold
    textFormat: Text.PlainText
}
