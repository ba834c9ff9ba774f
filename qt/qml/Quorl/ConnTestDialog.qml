import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The connection test of a server's messaging port and its two media ports.
Popup {
    id: dialog

    property string address: ""
    readonly property var result: app.connTest
    readonly property bool running: result.running === true

    function start(addr) {
        address = addr
        open()
        app.testConnectivity(address)
    }
    function check(key) {
        const c = result[key]
        return c === undefined || c === null ? ({}) : c
    }
    function firstNonEmpty(list) {
        for (let i = 0; i < list.length; ++i) {
            if (list[i] !== undefined && list[i] !== null && String(list[i]) !== "")
                return String(list[i])
        }
        return ""
    }

    // One check of the test, with its machine-readable status.
    component CheckRow: ColumnLayout {
        id: row
        property string label: ""
        property var check: ({})
        readonly property string status: dialog.running ? "running"
                                        : (row.check.status === undefined || row.check.status === null ? "" : String(row.check.status))
        readonly property string endpoint: row.check.endpoint === undefined ? "" : String(row.check.endpoint)
        readonly property string detail: row.status === "ok" || row.check.detail === undefined ? "" : String(row.check.detail)

        Layout.fillWidth: true
        spacing: 2

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            Label {
                Layout.fillWidth: true
                text: row.label
                color: Theme.fg
                font.pixelSize: Theme.textBody
                font.weight: Font.DemiBold
                elide: Text.ElideRight
            }
            Label {
                font.pixelSize: Theme.textNote
                textFormat: Text.PlainText
                color: row.status === "ok" ? Theme.ok : row.status === "failed" ? Theme.danger : Theme.muted
                text: {
                    switch (row.status) {
                    case "ok": return qsTr("Reachable · %1 ms").arg(row.check.latencyMs === undefined ? 0 : row.check.latencyMs)
                    case "failed": return qsTr("Failed")
                    case "not_offered": return qsTr("Not offered by server")
                    case "skipped": return qsTr("Skipped")
                    case "running": return qsTr("Testing…")
                    default: return ""
                    }
                }
            }
        }
        Label {
            Layout.fillWidth: true
            visible: text !== "" && row.status !== "running"
            text: row.endpoint
            color: Theme.muted
            font.pixelSize: Theme.textSmall
            wrapMode: Text.WrapAnywhere
            textFormat: Text.PlainText
        }
        Label {
            Layout.fillWidth: true
            visible: text !== "" && row.status !== "running"
            text: row.detail
            color: Theme.muted
            font.pixelSize: Theme.textSmall
            wrapMode: Text.WrapAnywhere
            textFormat: Text.PlainText
        }
    }

    parent: Overlay.overlay
    anchors.centerIn: Overlay.overlay
    width: Math.min(440, (parent ? parent.width : 488) - 48)
    padding: 22
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape

    Overlay.modal: Rectangle { color: Theme.scrim }
    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: app.testBuild ? 0 : 120 }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: app.testBuild ? 0 : 100 }
    }
    background: Rectangle {
        radius: 14
        color: Theme.bg
        border.width: 1
        border.color: Theme.line
    }

    contentItem: ColumnLayout {
        objectName: "conntest.dialog"
        spacing: 12

        Label {
            Layout.fillWidth: true
            text: qsTr("Connection test")
            color: Theme.fg
            font.pixelSize: Theme.textHeading
            font.weight: Font.DemiBold
        }
        Label {
            objectName: "conntest.address"
            Layout.fillWidth: true
            color: Theme.muted
            font.pixelSize: Theme.textNote
            wrapMode: Text.WrapAnywhere
            textFormat: Text.PlainText
            text: dialog.firstNonEmpty([dialog.result.address, dialog.address, app.serverAddress])
                  + (dialog.result.viaProxy === true ? qsTr(" (via proxy)") : "")
        }
        BusyIndicator {
            objectName: "conntest.running"
            // The style draws the indicator in the palette's dark role, which is the line colour.
            palette.dark: Theme.primary
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 32
            implicitHeight: 32
            running: dialog.running
            visible: dialog.running
        }
        CheckRow {
            objectName: "conntest.websocket"
            label: qsTr("Messages (WebSocket)")
            check: dialog.check("websocket")
        }
        CheckRow {
            objectName: "conntest.mediaUdp"
            label: qsTr("Voice calls (UDP)")
            check: dialog.check("mediaUdp")
        }
        CheckRow {
            objectName: "conntest.mediaTcp"
            label: qsTr("Voice calls (TCP)")
            check: dialog.check("mediaTcp")
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: Theme.muted
            font.pixelSize: Theme.textSmall
            text: qsTr("Calls work if either UDP or TCP is reachable. If both fail, calls cannot connect, but messages are not affected.")
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 6
            spacing: 8

            Item { Layout.fillWidth: true }
            AppButton {
                objectName: "conntest.retry"
                kind: "flat"
                text: qsTr("Test again")
                enabled: !dialog.running
                command: "app.testConnectivity"
                onClicked: app.testConnectivity(dialog.address)
            }
            AppButton {
                objectName: "conntest.close"
                command: "screen"
                text: qsTr("Close")
                onClicked: dialog.close()
            }
        }
    }
}
