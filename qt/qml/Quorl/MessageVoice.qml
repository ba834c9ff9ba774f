import QtQuick
import QtQuick.Controls

// The voice note of a message row: a play button, the waveform and the duration. Made for a voice note's row
// only; its size follows from the waveform and the duration at once.
Item {
    id: voiceRow

    // The MessageDelegate of the row (a name of that type here would make the two files load each other).
    required property var message
    readonly property int spacing: 10

    implicitWidth: lines.x + Math.max(wave.implicitWidth, duration.implicitWidth)
    implicitHeight: Math.max(button.height, lines.height)

    AbstractButton {
        id: button
        objectName: "chat.play." + voiceRow.message.msg_id
        width: 44
        height: 44
        y: (voiceRow.height - height) / 2
        readonly property string command: "app.playVoice"
        enabled: voiceRow.message.downloaded
        opacity: enabled ? 1 : 0.5
        onClicked: app.playVoice(voiceRow.message.msg_id)

        background: Rectangle { radius: 22; color: voiceRow.message.accentColor }
        contentItem: Item {
            Icon {
                anchors.centerIn: parent
                readonly property bool playing: app.playingId === voiceRow.message.msg_id
                name: playing ? "pause" : "play"
                filled: !playing
                strokeWidth: playing ? 2.6 : 1.8
                color: "#ffffff"
            }
        }
    }
    // The waveform above the duration, 3 px apart, 10 px beside the button.
    Item {
        id: lines
        x: button.width + voiceRow.spacing
        y: (voiceRow.height - height) / 2
        height: wave.implicitHeight + 3 + duration.implicitHeight

        Item {
            id: wave
            readonly property var recorded: voiceRow.message.waveform ? voiceRow.message.waveform : []
            // A bar for each value while the bubble has room; in a narrow column, neighbouring values share a
            // bar (the loudest of them), so that the row stays inside its bubble.
            readonly property real room: voiceRow.message.maxBubble - 22 - 44 - voiceRow.spacing
            readonly property int fitting: Math.max(1, Math.floor((room + 2) / 5))
            readonly property var values: {
                const all = Array.from(recorded, v => Number(v))
                if (all.length <= fitting)
                    return all
                const out = []
                for (let i = 0; i < fitting; ++i) {
                    const from = Math.floor(i * all.length / fitting)
                    const to = Math.max(from + 1, Math.floor((i + 1) * all.length / fitting))
                    out.push(Math.max.apply(null, all.slice(from, to)))
                }
                return out
            }
            implicitWidth: values.length > 0 ? values.length * 5 - 2 : 0
            implicitHeight: values.length > 0 ? 4 + Math.max.apply(null, values) / 255 * 20 : 0

            Row {
                anchors.bottom: parent.bottom
                spacing: 2

                Repeater {
                    model: wave.values

                    Rectangle {
                        required property var modelData
                        anchors.bottom: parent.bottom
                        width: 3
                        height: 4 + Number(modelData) / 255 * 20
                        radius: 1.5
                        color: voiceRow.message.accentColor
                        opacity: 0.85
                    }
                }
            }
        }
        Label {
            id: duration
            y: wave.implicitHeight + 3
            font.pixelSize: Theme.textSmall
            color: voiceRow.message.metaColor
            text: voiceRow.message.durationText(voiceRow.message.duration_ms)
        }
    }
}
