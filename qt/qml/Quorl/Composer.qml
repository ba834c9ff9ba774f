import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The input bar of the open conversation: attach, the text field given by the chat pane, emoji and
// stickers, and send (or record while the field is blank); a recording row while a voice note is recorded.
Rectangle {
    id: composer

    property TextInput input: null
    default property alias inputSlot: slot.data
    readonly property bool hasText: input !== null && input.text.trim() !== ""

    signal attachImage()
    signal attachFile()
    signal submit()

    // "m:ss" for the milliseconds recorded so far.
    function elapsedText(ms) {
        const s = Math.floor(ms / 1000)
        const rest = s % 60
        return Math.floor(s / 60) + ":" + (rest < 10 ? "0" : "") + rest
    }

    implicitHeight: 56
    color: Theme.bg

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 1
        color: Theme.line
    }

    RowLayout {
        id: normalRow
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        spacing: 2
        visible: !app.recording

        IconButton {
            id: attachButton
            objectName: "chat.attach"
            command: "app.sendFile"
            iconName: "attach"
            tip: qsTr("Attach")
            onClicked: attachMenu.popup(attachButton, 0, -attachMenu.implicitHeight)
        }
        Item {
            id: slot
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
        IconButton {
            id: emojiButton
            objectName: "chat.emoji"
            command: "screen"
            iconName: "smile"
            tip: qsTr("Emoji and stickers")
            checkable: true
            checked: emojiPanel.opened || emojiPanel.visible
            onClicked: {
                if (emojiPanel.visible)
                    emojiPanel.close()
                else
                    emojiPanel.open()
            }
        }
        IconButton {
            objectName: "chat.send"
            command: "app.sendText"
            visible: composer.hasText
            iconName: "send"
            iconColor: Theme.primary
            tip: qsTr("Send")
            onClicked: composer.submit()
        }
        IconButton {
            objectName: "chat.mic"
            visible: !composer.hasText
            iconName: "mic"
            tip: qsTr("Record a voice message")
            enabled: !app.callLive
            command: "app.startRecording"
            onClicked: app.startRecording()
        }
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 6
        spacing: 10
        visible: app.recording

        Rectangle {
            id: dot
            implicitWidth: 10
            implicitHeight: 10
            radius: 5
            color: Theme.danger

            SequentialAnimation {
                running: app.recording && !app.testBuild
                loops: Animation.Infinite
                onRunningChanged: if (!running) dot.opacity = 1
                NumberAnimation { target: dot; property: "opacity"; to: 0.2; duration: 500 }
                NumberAnimation { target: dot; property: "opacity"; to: 1; duration: 500 }
            }
        }
        Label {
            objectName: "chat.recording"
            color: Theme.fg
            font.pixelSize: Theme.textMessage
            text: composer.elapsedText(app.recordMs)
        }
        Label {
            Layout.fillWidth: true
            color: Theme.muted
            elide: Text.ElideRight
            text: qsTr("Recording… click send when done")
        }
        AppButton {
            objectName: "chat.voiceCancel"
            kind: "flat"
            text: qsTr("Cancel")
            command: "app.stopRecording"
            onClicked: app.stopRecording(false)
        }
        IconButton {
            objectName: "chat.voiceSend"
            iconName: "send"
            iconColor: Theme.primary
            tip: qsTr("Send voice message")
            command: "app.stopRecording"
            onClicked: app.stopRecording(true)
        }
    }

    Menu {
        id: attachMenu
        MenuItem {
            readonly property string command: "app.sendFile"
            text: qsTr("Photo")
            onTriggered: composer.attachImage()
        }
        MenuItem {
            readonly property string command: "app.sendFile"
            text: qsTr("File")
            onTriggered: composer.attachFile()
        }
    }

    // Escape closes the panel while the keyboard focus stays in the text field.
    Shortcut {
        sequence: "Escape"
        enabled: emojiPanel.visible
        onActivated: emojiPanel.close()
    }

    EmojiPanel {
        id: emojiPanel
        x: composer.width - 8 - width
        y: -6 - height

        onEmojiPicked: (emoji) => {
            if (composer.input === null)
                return
            composer.input.insert(composer.input.cursorPosition, emoji)
            composer.input.forceActiveFocus()
        }
        onStickerPicked: (id, emoji) => {
            emojiPanel.close()
            app.sendSticker(id, emoji)
        }
    }
}
