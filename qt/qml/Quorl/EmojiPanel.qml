import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The popup above the composer with two tabs: emoji to insert and the built-in sticker pack "basic".
Popup {
    id: panel

    readonly property var emojis: [
        "\u{1F600}", "\u{1F602}", "\u{1F972}", "\u{1F60D}", "\u{1F618}", "\u{1F914}", "\u{1F60E}", "\u{1F62D}",
        "\u{1F621}", "\u{1F634}", "\u{1F44D}", "\u{1F44E}", "\u{1F44F}", "\u{1F64F}", "\u{1F64C}", "\u{1F440}",
        "\u{1F525}", "\u{1F389}", "\u2764\uFE0F", "\u{1F494}", "\u2705", "\u274C", "\u2B50", "\u2615",
        "\u{1F37B}", "\u{1F382}", "\u{1F339}", "\u{1F436}", "\u{1F431}", "\u{1F680}", "\u{1F4A1}", "\u{1F512}"
    ]
    readonly property var stickers: [
        ["s01", "\u{1F44B}"], ["s02", "\u{1F600}"], ["s03", "\u{1F602}"], ["s04", "\u{1F60D}"],
        ["s05", "\u{1F44D}"], ["s06", "\u{1F389}"], ["s07", "\u{1F622}"], ["s08", "\u{1F621}"],
        ["s09", "\u{1F62E}"], ["s10", "\u{1F634}"], ["s11", "\u{1F914}"], ["s12", "\u2764\uFE0F"],
        ["s13", "\u{1F64F}"], ["s14", "\u{1F60E}"], ["s15", "\u{1F44C}"], ["s16", "\u{1F512}"]
    ]
    property int tab: 0

    signal emojiPicked(string emoji)
    signal stickerPicked(string id, string emoji)

    objectName: "chat.emojiPanel"
    width: 340
    height: 320
    padding: 8
    modal: false
    // Escape is the composer's shortcut: the panel never takes the keyboard focus from the text field.
    closePolicy: Popup.CloseOnPressOutsideParent

    background: Rectangle {
        radius: 14
        color: Theme.bg
        border.width: 1
        border.color: Theme.line
    }

    contentItem: ColumnLayout {
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            spacing: 6

            Repeater {
                model: [{ "name": "chat.emojiTab", "label": qsTr("Emoji") },
                        { "name": "chat.stickerTab", "label": qsTr("Stickers") }]

                AbstractButton {
                    id: tabButton
                    required property var modelData
                    required property int index
                    readonly property bool selected: panel.tab === index

                    objectName: modelData.name
                    readonly property string command: "screen"
                    Layout.fillWidth: true
                    implicitHeight: 30
                    onClicked: panel.tab = index

                    background: Rectangle {
                        radius: 15
                        color: tabButton.selected ? Theme.soft : "transparent"
                    }
                    contentItem: Text {
                        text: tabButton.modelData.label
                        color: tabButton.selected ? Theme.primary : Theme.muted
                        opacity: tabButton.enabled ? 1 : 0.45
                        font.weight: Font.DemiBold
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                }
            }
        }

        // Only the selected tab's grid exists.
        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: panel.tab === 0 ? emojiTab : stickerTab
        }
    }

    Component {
        id: emojiTab

        GridView {
            id: emojiGrid
            clip: true
            interactive: false
            cellWidth: width / 8
            cellHeight: width / 8
            model: panel.emojis

            delegate: AbstractButton {
                id: emojiCell
                required property string modelData
                required property int index
                objectName: "chat.emoji." + index
                readonly property string command: "screen"
                width: emojiGrid.cellWidth
                height: emojiGrid.cellHeight
                hoverEnabled: true
                focusPolicy: Qt.NoFocus
                onClicked: panel.emojiPicked(modelData)

                background: Rectangle {
                    radius: 8
                    color: emojiCell.hovered ? Theme.hover : "transparent"
                }
                contentItem: Text {
                    text: emojiCell.modelData
                    font.family: Theme.emojiFamily
                    font.pixelSize: Theme.textDisplay
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }

    Component {
        id: stickerTab

        GridView {
            id: stickerGrid
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            cellWidth: width / 4
            cellHeight: width / 4
            model: panel.stickers

            delegate: AbstractButton {
                id: stickerCell
                required property var modelData
                objectName: "chat.sticker." + modelData[0]
                readonly property string command: "app.sendSticker"
                width: stickerGrid.cellWidth
                height: stickerGrid.cellHeight
                hoverEnabled: true
                focusPolicy: Qt.NoFocus
                onClicked: panel.stickerPicked(modelData[0], modelData[1])

                background: Rectangle {
                    radius: 10
                    color: stickerCell.hovered ? Theme.hover : "transparent"
                }
                contentItem: Item {
                    Image {
                        anchors.fill: parent
                        anchors.margins: 6
                        source: "qrc:/stickers/" + stickerCell.modelData[0] + ".png"
                        sourceSize.width: 128
                        sourceSize.height: 128
                        fillMode: Image.PreserveAspectFit
                        smooth: true
                        asynchronous: true
                    }
                }
            }
        }
    }
}
