import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The chat pane's right-hand panel: the peer's profile with a call and message search for a direct chat;
// for a group its profile, its members with their short fingerprints, removing and adding members (for the
// creator of an active group) and leaving. Both kinds offer deleting the chat.
Rectangle {
    id: panel

    property bool isGroup: false
    readonly property string convId: app.currentConvId

    signal closeRequested()
    signal searchRequested()
    signal leaveRequested()
    signal deleteRequested()

    color: Theme.side
    onConvIdChanged: addPicker.clear()

    // Adds every collected name the group does not list yet, then empties the picker.
    function addMembers() {
        for (const name of addPicker.collect()) {
            if (!app.memberModel.contains(name))
                app.addMember(name)
        }
        addPicker.clear()
    }

    // In a short window the panel's content scrolls, so that everything down to "Delete chat" can be reached;
    // where it fits, the members list takes the spare height and nothing scrolls.
    Flickable {
        id: scroller
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight)
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height

        ScrollBar.vertical: ScrollBar {
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
        }

        ColumnLayout {
            id: column
            width: scroller.width
            height: scroller.contentHeight
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: 58
                Layout.leftMargin: 16
                Layout.rightMargin: 6

                Label {
                    Layout.fillWidth: true
                    color: Theme.fg
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    text: panel.isGroup ? qsTr("Group info") : qsTr("User info")
                }
                IconButton {
                    command: "screen"
                    iconName: "close"
                    tip: qsTr("Close")
                    onClicked: panel.closeRequested()
                }
            }

            Column {
                Layout.preferredWidth: panel.width
                Layout.bottomMargin: 14
                spacing: 6

                Avatar {
                    anchors.horizontalCenter: parent.horizontalCenter
                    size: 84
                    name: app.currentTitle
                    username: panel.isGroup ? "" : app.currentConvId
                    group: panel.isGroup
                    version: app.currentAvatarVersion
                }
                Label {
                    x: 12
                    width: panel.width - 24
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    color: Theme.fg
                    font.pixelSize: 17
                    font.weight: Font.DemiBold
                    textFormat: Text.PlainText
                    text: app.currentTitle
                }
                Label {
                    objectName: "chat.infoSubtitle"
                    x: 12
                    width: panel.width - 24
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    font.pixelSize: 13
                    text: !panel.isGroup ? qsTr("End-to-end encrypted chat")
                        : app.currentGroupActive ? qsTr("%n member(s)", "", memberList.count)
                                                 : qsTr("You left this group")
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 8
                color: Theme.hover
            }

            DrawerItem {
                visible: !panel.isGroup
                iconName: "phone"
                text: qsTr("Voice call")
                command: "app.startCall"
                enabled: app.connected && !app.callLive
                onClicked: app.startCall()
            }
            DrawerItem {
                visible: !panel.isGroup
                iconName: "search"
                text: qsTr("Search messages")
                command: "screen"
                onClicked: panel.searchRequested()
            }
            Item {
                visible: !panel.isGroup
                Layout.fillHeight: true
            }

            Label {
                visible: panel.isGroup
                Layout.leftMargin: 16
                Layout.topMargin: 12
                Layout.bottomMargin: 4
                color: Theme.primary
                font.pixelSize: 13
                font.weight: Font.DemiBold
                text: qsTr("Members")
            }
            ListView {
                id: memberList
                objectName: "chat.members"
                visible: panel.isGroup
                Layout.fillWidth: true
                Layout.fillHeight: true
                // When the panel is short the list keeps room for two rows and the panel scrolls;
                // a longer list scrolls within that room.
                Layout.minimumHeight: Math.min(contentHeight, 120)
                Layout.preferredHeight: Layout.minimumHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                // A list that shows all its rows leaves the wheel and drags to the panel around it.
                interactive: contentHeight > height
                model: app.memberModel

                delegate: ItemDelegate {
                    id: row
                    required property string username
                    required property bool removable
                    width: memberList.width
                    hoverEnabled: true
                    readonly property string command: "screen"

                    background: Rectangle { color: row.hovered ? Theme.hover : "transparent" }
                    contentItem: RowLayout {
                        spacing: 10

                        Avatar {
                            size: 36
                            name: row.username
                            username: row.username
                            version: app.avatarRevision >= 0 ? app.avatarVersion(row.username) : 0
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 1

                            Label {
                                Layout.fillWidth: true
                                color: Theme.fg
                                elide: Text.ElideRight
                                textFormat: Text.PlainText
                                text: row.username === app.username ? qsTr("%1 (you)").arg(row.username) : row.username
                            }
                            Label {
                                objectName: "chat.memberFingerprint." + row.username
                                Layout.fillWidth: true
                                visible: text !== ""
                                color: Theme.muted
                                font.pixelSize: 12
                                font.family: Theme.monoFamily
                                elide: Text.ElideRight
                                text: app.fingerprints[row.username] === undefined ? "" : String(app.fingerprints[row.username])
                            }
                        }
                        AppButton {
                            id: remove
                            objectName: "chat.removeMember." + row.username
                            visible: row.removable && app.currentGroupActive
                            implicitHeight: 30
                            kind: "flat"
                            command: "app.removeMember"
                            enabled: !app.busy
                            text: qsTr("Remove")
                            contentItem: Label {
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                color: Theme.danger
                                font.pixelSize: 13
                                text: remove.text
                            }
                            onClicked: app.removeMember(row.username)
                        }
                    }
                }
            }

            ColumnLayout {
                visible: panel.isGroup && app.currentIsCreator && app.currentGroupActive
                Layout.fillWidth: true
                Layout.margins: 10
                spacing: 6

                MemberPicker {
                    id: addPicker
                    Layout.fillWidth: true
                    fieldName: "chat.addMemberName"
                    listName: "chat.addMemberSuggestions"
                    rowPrefix: "chat.addMemberSuggestion."
                    chipPrefix: "chat.addMemberChip."
                    placeholderText: qsTr("Search username")
                    fieldHeight: 36
                    listMaxHeight: 200
                    // Read again whenever the members list changes.
                    isExcluded: {
                        const rows = memberList.count
                        return function(username) { return rows >= 0 && app.memberModel.contains(username) }
                    }
                    onAccepted: panel.addMembers()
                }
                AppButton {
                    objectName: "chat.addMember"
                    Layout.fillWidth: true
                    implicitHeight: 36
                    command: "app.addMember"
                    enabled: !app.busy
                    text: addPicker.selected.length > 1 ? qsTr("Add %n member(s)", "", addPicker.selected.length)
                                                        : qsTr("Add")
                    onClicked: panel.addMembers()
                }
            }

            DrawerItem {
                objectName: "chat.leave"
                visible: panel.isGroup
                Layout.bottomMargin: 6
                danger: true
                iconName: "leave"
                text: qsTr("Leave group")
                command: "app.leaveGroup"
                enabled: app.currentGroupActive && !app.busy
                onClicked: panel.leaveRequested()
            }
            DrawerItem {
                objectName: "chat.delete"
                Layout.bottomMargin: 6
                danger: true
                iconName: "trash"
                text: qsTr("Delete chat")
                command: "app.deleteConversation"
                enabled: !app.busy
                onClicked: panel.deleteRequested()
            }
        }
    }
}
