import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The frame of every sheet over the main page: a scrim that swallows all input meant for the page beneath,
// and a centred card with a back button, a title and a scrolling body.
Rectangle {
    id: sheet

    default property alias content: body.data
    property alias fixedData: fixedSlot.data
    property string title: ""
    property string backName: ""
    property int cardWidth: 420
    property int cardHeight: 0

    // A part of the body that must be seen, such as a notice that appears below the fold: the body scrolls to
    // it now and again whenever the layout moves it, until the person scrolls.
    property Item shownItem: null
    property real shownAt: 0  // the scroll position keepShown() chose; any other is the person's

    signal back()

    // Once the change that showed the item has run its course, with the body laid out anew.
    function reveal(item) {
        shownItem = item
        Qt.callLater(() => {
            body.ensurePolished()
            keepShown()
        })
    }
    function keepShown() {
        if (!shownItem || !shownItem.visible)
            return
        const top = shownItem.mapToItem(body, 0, 0).y
        const bottom = top + shownItem.height
        const last = Math.max(0, flick.contentHeight - flick.height)
        let y = flick.contentY
        if (bottom > y + flick.height)
            y = Math.min(last, bottom - flick.height)
        else if (top < y)
            y = Math.max(0, top)
        shownAt = y
        flick.contentY = y
    }
    Connections {
        target: sheet.shownItem
        function onYChanged() { sheet.keepShown() }
        function onHeightChanged() { sheet.keepShown() }
    }

    color: Theme.scrim

    // Takes the hover too, so that nothing beneath tints or shows its tooltip while the sheet is open.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: (wheel) => { wheel.accepted = true }
    }

    Rectangle {
        id: card
        anchors.centerIn: parent
        width: Math.min(sheet.cardWidth, sheet.width - 32)
        height: sheet.cardHeight > 0 ? Math.min(sheet.cardHeight, sheet.height - 32)
                                     : Math.min(body.implicitHeight + 90, sheet.height - 32)
        radius: 14
        color: Theme.bg
        border.width: 1
        border.color: Theme.line

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
        }

        Item {
            id: fixedSlot
            x: 60
            y: 4
            z: 10
            width: 12
            height: 1
        }

        RowLayout {
            id: header
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.margins: 10
            spacing: 6

            IconButton {
                objectName: sheet.backName
                command: "screen"
                iconName: "back"
                tip: qsTr("Back")
                onClicked: sheet.back()
            }
            Label {
                Layout.fillWidth: true
                text: sheet.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.fg
                font.pixelSize: Theme.textLarge
                font.weight: Font.DemiBold
            }
        }

        Flickable {
            id: flick
            anchors.top: header.bottom
            anchors.topMargin: 12
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 20
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            contentWidth: width
            contentHeight: body.implicitHeight
            interactive: contentHeight > height
            onContentHeightChanged: sheet.keepShown()
            onHeightChanged: sheet.keepShown()
            onContentYChanged: if (contentY !== sheet.shownAt) sheet.shownItem = null

            ColumnLayout {
                id: body
                width: flick.width
                spacing: 12
            }
        }
    }
}
