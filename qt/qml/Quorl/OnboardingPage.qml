import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The frame of every page shown while no account is unlocked: a scrollable, centred column headed by a
// round badge, a title and a subtitle; the page's own items follow below.
Rectangle {
    id: page

    default property alias content: column.data
    property string title: ""
    property string subtitle: ""
    property string badgeIcon: "lock"
    property int maxWidth: 400

    color: Theme.bg

    Flickable {
        id: flick
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 64)

        ColumnLayout {
            id: column
            width: Math.min(page.width - 48, page.maxWidth)
            x: (page.width - width) / 2
            y: Math.max(32, (flick.contentHeight - implicitHeight) / 2)
            spacing: 14

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 84
                implicitHeight: 84
                radius: 42
                color: Theme.primary

                Icon {
                    anchors.centerIn: parent
                    name: page.badgeIcon
                    size: 40
                    strokeWidth: 1.6
                    color: Theme.inkPrimary
                }
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 6
                visible: page.title !== ""
                text: page.title
                color: Theme.fg
                font.pixelSize: Theme.textTitle
                font.weight: Font.DemiBold
                textFormat: Text.PlainText
            }
            Label {
                Layout.fillWidth: true
                Layout.bottomMargin: 6
                visible: page.subtitle !== ""
                text: page.subtitle
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.muted
                font.pixelSize: Theme.textBody
                textFormat: Text.PlainText
            }
        }
    }
}
