import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The title block of the open conversation's header: avatar, name, and under it the status line (presence
// or member count), the typing dots and, for a verified contact, the identity code. Clicking it toggles the
// info panel.
AbstractButton {
    id: title

    required property bool isGroup
    // The status line's text, given by the pane.
    required property string statusText

    readonly property string command: "screen"

    contentItem: RowLayout {
        spacing: 10

        Avatar {
            objectName: "chat.avatar"
            size: 40
            name: app.currentTitle
            username: title.isGroup ? "" : app.currentConvId
            group: title.isGroup
            version: app.currentAvatarVersion
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1

            Label {
                objectName: "chat.title"
                Layout.fillWidth: true
                text: app.currentTitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.fg
                font.pixelSize: Theme.textMessage
                font.weight: Font.DemiBold
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.minimumHeight: typing.implicitHeight
                spacing: 8

                Label {
                    id: presence
                    objectName: "chat.presence"
                    readonly property string state: title.isGroup ? ""
                                                    : (app.currentPresence === "" ? "unknown" : app.currentPresence)
                    // A layout gives an item narrower than its natural width only when the item may fill; with
                    // its natural width (whole pixels, or it elides at its full width) as its most, it grows no
                    // further and gives way (elided) before the header's buttons once the code has.
                    Layout.fillWidth: true
                    Layout.maximumWidth: Math.ceil(implicitWidth)
                    elide: Text.ElideRight
                    font.pixelSize: Theme.textNote
                    textFormat: Text.PlainText
                    color: state === "online" ? Theme.primary : Theme.muted
                    text: title.statusText
                }
                TypingIndicator {
                    id: typing
                    objectName: "chat.typing"
                    active: !title.isGroup && app.typingConvs.indexOf(app.currentConvId) >= 0
                }
                // The key and the code give way first and together: asking for no width of their own, they
                // take what the presence and the typing pill leave, up to their natural width (the spare width
                // stays at the row's end); the code elides, and in a header too narrow for the key as well the
                // key is cut off rather than drawn under a button.
                RowLayout {
                    visible: fingerprint.shown
                    spacing: 8
                    clip: true
                    Layout.fillWidth: true
                    Layout.maximumWidth: Math.ceil(implicitWidth)
                    Layout.minimumWidth: 0
                    Layout.preferredWidth: 0

                    Icon {
                        name: "key"
                        size: 14
                    }
                    Label {
                        id: fingerprint
                        objectName: "chat.fingerprint"
                        readonly property string code: {
                            const v = app.fingerprints[app.currentConvId]
                            return typeof v === "string" ? v : ""
                        }
                        readonly property bool shown: !title.isGroup && code !== ""
                        // Gives way beside the key as the presence does.
                        Layout.fillWidth: true
                        Layout.maximumWidth: Math.ceil(implicitWidth)
                        elide: Text.ElideRight
                        text: code
                        textFormat: Text.PlainText
                        color: Theme.muted
                        font.pixelSize: Theme.textSmall
                        font.family: Theme.monoFamily

                        HoverHandler { id: fingerprintHover }
                        ToolTip.visible: fingerprintHover.hovered
                        ToolTip.text: qsTr("Identity code")
                    }
                }
            }
        }
    }
}
