import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The screen of an unlocked account: the conversation column at the left, the open conversation (or the
// chat background) at the right, and the sheet of the current sub-page over both.
Rectangle {
    id: page

    readonly property real leftWidth: Math.max(280, Math.min(360, 0.32 * width))

    // The status line under the header, built from the connection and history-sync states.
    function statusText(connected, sync) {
        let text = connected ? qsTr("Connected") : qsTr("Connecting…")
        if (sync === "synced")
            text += " · " + qsTr("History synced")
        else if (sync.indexOf("syncing") === 0)
            text += " · " + qsTr("Syncing history %1").arg(sync.substring(8))
        else if (sync !== "")
            text += " · " + qsTr("Waiting for another device")
        return text
    }

    color: Theme.bg

    // Machine-readable states, never shown and never translated.
    Text {
        objectName: "main.connection"
        visible: false
        text: app.connected ? "online" : "offline"
    }
    Text {
        objectName: "main.syncStatus"
        visible: false
        textFormat: Text.PlainText
        text: app.syncStatus
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        // The conversation column
        Rectangle {
            id: left
            Layout.preferredWidth: page.leftWidth
            Layout.fillHeight: true
            color: Theme.side

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                Item {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 58

                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 8
                        anchors.bottomMargin: 1
                        spacing: 6

                        IconButton {
                            objectName: "main.menu"
                            command: "screen"
                            iconName: "menu"
                            tip: qsTr("Menu")
                            onClicked: drawer.open()
                        }
                        AppField {
                            id: search
                            objectName: "main.search"
                            Layout.fillWidth: true
                            implicitHeight: 38
                            placeholderText: qsTr("Search")
                            Keys.onEscapePressed: text = ""
                            background: Rectangle {
                                radius: 19
                                color: search.activeFocus ? Theme.bg : Theme.field
                                border.width: search.activeFocus ? 2 : 0
                                border.color: Theme.primary
                            }
                        }
                    }
                    Rectangle {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        height: 1
                        color: Theme.line
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.topMargin: 4
                    Layout.bottomMargin: 4
                    spacing: 6

                    Rectangle {
                        implicitWidth: 7
                        implicitHeight: 7
                        radius: 3.5
                        color: app.connected ? Theme.ok : Theme.danger
                    }
                    Label {
                        Layout.fillWidth: true
                        font.pixelSize: Theme.textSmall
                        color: Theme.muted
                        elide: Text.ElideRight
                        textFormat: Text.PlainText
                        text: page.statusText(app.connected, app.syncStatus)
                    }
                }

                Loader {
                    Layout.fillWidth: true
                    active: app.insecureStore
                    visible: active
                    sourceComponent: Rectangle {
                        objectName: "main.insecureStore"
                        implicitHeight: insecureText.implicitHeight + 16
                        color: Theme.warnBg

                        Label {
                            id: insecureText
                            anchors.fill: parent
                            anchors.margins: 8
                            wrapMode: Text.WordWrap
                            font.pixelSize: Theme.textSmall
                            color: Theme.warnFg
                            text: qsTr("Secure platform storage is unavailable; secrets are stored in a local file.")
                        }
                    }
                }

                Rectangle {
                    objectName: "main.deviceAlert"
                    Layout.fillWidth: true
                    Layout.preferredHeight: visible ? alertRow.implicitHeight + 16 : 0
                    visible: app.deviceAlert !== ""
                    color: Theme.warnBg

                    RowLayout {
                        id: alertRow
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 8
                        spacing: 8

                        Label {
                            objectName: "main.deviceAlertText"
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            // Words stay whole; only a word longer than the line (a device id) breaks.
                            wrapMode: Text.Wrap
                            font.pixelSize: Theme.textSmall
                            color: Theme.warnFg
                            textFormat: Text.PlainText
                            text: app.deviceAlert
                        }
                        AppButton {
                            objectName: "main.deviceAlertClose"
                            Layout.alignment: Qt.AlignTop
                            implicitHeight: 32
                            kind: "soft"
                            text: qsTr("Dismiss")
                            command: "app.dismissDeviceAlert"
                            onClicked: app.dismissDeviceAlert()
                        }
                    }
                }

                ErrorLabel {
                    objectName: "main.error"
                    Layout.fillWidth: true
                    Layout.leftMargin: 12
                    Layout.rightMargin: 12
                    Layout.bottomMargin: 4
                    text: app.mainError
                }

                ConversationList {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    filter: search.text
                    onDeleteRequested: (convId, title, isGroup) => deleteDialog.ask(convId, title, isGroup)
                }
            }

            AbstractButton {
                id: newChat
                objectName: "main.newChat"
                readonly property string command: "app.showNewChat"
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 18
                implicitWidth: 54
                implicitHeight: 54
                hoverEnabled: true
                onClicked: app.showNewChat()

                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: qsTr("New chat")

                background: Rectangle {
                    radius: 27
                    color: newChat.pressed ? Qt.darker(Theme.primary, 1.1) : Theme.primary
                }
                contentItem: Item {
                    Icon {
                        anchors.centerIn: parent
                        name: "pencil"
                        size: 24
                        color: Theme.inkPrimary
                    }
                }
            }
        }

        Rectangle {
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: Theme.line
        }

        // The conversation area
        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            // The call bar, while the controller knows of a call.
            Loader {
                Layout.fillWidth: true
                active: app.callState !== ""
                visible: active
                sourceComponent: CallOverlay {}
            }
            Loader {
                Layout.fillWidth: true
                Layout.fillHeight: true
                active: app.currentConvId !== ""
                visible: active
                sourceComponent: ChatPane {
                    onDeleteRequested: deleteDialog.ask(app.currentConvId, app.currentTitle, app.currentKind === "group")
                }
            }
            ChatBackground {
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: app.currentConvId === ""

                Rectangle {
                    anchors.centerIn: parent
                    implicitWidth: hint.implicitWidth + 28
                    implicitHeight: hint.implicitHeight + 16
                    radius: 14
                    color: Theme.pill

                    Label {
                        id: hint
                        anchors.centerIn: parent
                        color: "#ffffff"
                        font.pixelSize: Theme.textBody
                        text: qsTr("Select a chat to start messaging")
                    }
                }
            }
        }
    }

    // The sheet of the current sub-page, replaced by a fresh one on every change.
    Loader {
        anchors.fill: parent
        sourceComponent: page.sheetFor(app.subPage)
        active: page.sheetFor(app.subPage) !== null
    }

    function sheetFor(subPage) {
        switch (subPage) {
        case Pages.newChat: return newChatSheet
        case Pages.newGroup: return newGroupSheet
        case Pages.settings: return settingsSheet
        case Pages.devices: return devicesSheet
        default: return null
        }
    }
    Component { id: newChatSheet; NewChatPage {} }
    Component { id: newGroupSheet; NewGroupPage {} }
    Component { id: settingsSheet; SettingsPage {} }
    Component { id: devicesSheet; DevicesPage {} }

    Toast {
        objectName: "main.toast"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 80
    }

    MainDrawer { id: drawer }
    DeleteConvDialog { id: deleteDialog }
}
