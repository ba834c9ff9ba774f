import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The call bar over the conversation: an incoming call with Accept and Decline, a call in progress with its
// state, participants, Mute and Hang up, and a finished call with its end reason and Close. Everything it
// shows is the controller's; every button is one controller operation, and the bar changes only when the
// controller's call properties do.
Rectangle {
    id: bar

    readonly property bool ringing: app.callState === "ringing"
    readonly property bool ended: app.callState === "ended"

    function stateText(s) {
        switch (s) {
        case "ringing": return qsTr("Ringing")
        case "connecting": return qsTr("Connecting…")
        case "active": return qsTr("In call")
        case "ended": return qsTr("Call ended")
        default: return s
        }
    }

    color: ringing ? Theme.soft : Theme.bg
    implicitHeight: content.implicitHeight + 16

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Theme.line
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 10
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 4

        RowLayout {
            objectName: "call.incoming"
            Layout.fillWidth: true
            spacing: 10
            visible: bar.ringing

            Icon {
                name: "phone"
                color: Theme.primary
            }
            Label {
                color: Theme.fg
                text: app.callGroup ? qsTr("Incoming group call from") : qsTr("Incoming call from")
            }
            Label {
                objectName: "call.caller"
                color: Theme.fg
                font.weight: Font.DemiBold
                textFormat: Text.PlainText
                text: app.callCaller
            }
            Item { Layout.fillWidth: true }
            AppButton {
                id: accept
                objectName: "call.accept"
                command: "app.acceptCall"
                implicitHeight: 32
                text: qsTr("Accept")
                background: Rectangle {
                    radius: 16
                    color: Theme.ok
                }
                onClicked: app.acceptCall()
            }
            AppButton {
                objectName: "call.reject"
                command: "app.rejectCall"
                kind: "danger"
                implicitHeight: 32
                text: qsTr("Decline")
                onClicked: app.rejectCall()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            Rectangle {
                visible: !bar.ringing
                implicitWidth: 8
                implicitHeight: 8
                radius: 4
                color: bar.ended ? Theme.muted : Theme.ok
            }
            Label {
                visible: !bar.ringing
                color: Theme.fg
                font.weight: Font.DemiBold
                text: app.callGroup ? qsTr("Group call") : qsTr("Call")
            }
            // The machine-readable state, in English whatever the language.
            Label {
                objectName: "call.state"
                visible: false
                text: app.callState
            }
            Label {
                visible: !bar.ringing
                color: Theme.muted
                text: bar.stateText(app.callState)
            }
            Label {
                objectName: "call.reason"
                visible: bar.ended && app.callReason !== ""
                color: Theme.muted
                textFormat: Text.PlainText
                text: "(" + app.callReason + ")"
            }
            ListView {
                objectName: "call.participants"
                visible: !bar.ringing
                Layout.fillWidth: true
                implicitHeight: 24
                orientation: ListView.Horizontal
                spacing: 8
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: app.callParticipants
                delegate: Label {
                    required property string username
                    height: ListView.view.height
                    verticalAlignment: Text.AlignVCenter
                    color: Theme.fg
                    textFormat: Text.PlainText
                    text: username
                }
            }
            Item {
                visible: bar.ringing
                Layout.fillWidth: true
            }
            AppButton {
                id: mute
                objectName: "call.mute"
                command: "app.setMute"
                kind: "soft"
                implicitHeight: 32
                visible: app.callLive
                checkable: true
                checked: app.callMuted
                text: checked ? qsTr("Unmute") : qsTr("Mute")
                onClicked: {
                    app.setMute(checked)
                    // The button shows the controller's state: back to it until the answer changes it.
                    checked = Qt.binding(() => app.callMuted)
                }
            }
            AppButton {
                objectName: "call.hangup"
                command: "app.hangup"
                kind: "danger"
                implicitHeight: 32
                visible: app.callLive
                text: qsTr("Hang up")
                onClicked: app.hangup()
            }
            AppButton {
                objectName: "call.close"
                command: "app.dismissCall"
                kind: "flat"
                implicitHeight: 32
                visible: bar.ended
                text: qsTr("Close")
                onClicked: app.dismissCall()
            }
        }

        ErrorLabel {
            objectName: "call.error"
            Layout.fillWidth: true
            text: app.callError
        }

        Loader {
            Layout.fillWidth: true
            active: app.testBuild
            visible: active
            source: active ? "DebugTones.qml" : ""
        }
    }
}
