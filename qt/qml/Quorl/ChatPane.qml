import QtCore
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

// The open conversation: header (ChatTitle and the call, info and menu buttons, or the ChatSearchBar), the
// MessageList, the notices, and the Composer, with the menus and dialogs that act on the conversation or
// one of its messages.
Item {
    id: pane

    readonly property bool isGroup: app.currentKind === "group"
    readonly property bool canSend: !isGroup || app.currentGroupActive
    property bool infoOpen: false
    // Below this width beside the panel the conversation would be too narrow to write in: the panel then
    // lies over the header and the messages, and the composer keeps the pane's whole width.
    readonly property int narrowestChat: 360
    readonly property bool infoOverlays: width - info.width - 1 < narrowestChat
    property bool searchMode: false
    property string convId: app.currentConvId

    // Set while the pane itself replaces the draft, so that only the person's edits send typing notices.
    property bool replacingDraft: false

    signal deleteRequested()

    function presenceText(p) {
        switch (p) {
        case "online": return qsTr("online")
        case "recently": return qsTr("last seen recently")
        case "week": return qsTr("last seen within a week")
        case "long_ago": return qsTr("last seen a long time ago")
        default: return qsTr("end-to-end encrypted")
        }
    }

    function setDraft(text) {
        replacingDraft = true
        input.text = text
        replacingDraft = false
    }

    // Sends the draft as typed; a blank draft, or one that cannot be sent, stays where it is.
    function submit() {
        if (!canSend || input.text.trim() === "")
            return
        app.sendText(input.text)
        setDraft("")
    }

    function enterSearch() {
        searchMode = true
        searchBar.focusField()
    }
    function closeSearch() {
        searchBar.clear()
        app.clearSearch()
        searchMode = false
    }

    // Typing goes to the composer of the conversation just opened.
    function focusInput() {
        if (canSend)
            input.forceActiveFocus()
    }

    onConvIdChanged: {
        setDraft("")
        searchMode = false
        infoOpen = false
        messages.pinToEnd()
        focusInput()
    }
    Component.onCompleted: focusInput()

    Connections {
        target: app
        function onSendFailed(convId, text) {
            if (convId === app.currentConvId && input.text === "")
                pane.setDraft(text)
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            // Header
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 58
                color: Theme.bg

                Rectangle {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    height: 1
                    color: Theme.line
                }

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 14
                    anchors.rightMargin: 8
                    spacing: 4
                    visible: !pane.searchMode

                    ChatTitle {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        isGroup: pane.isGroup
                        statusText: pane.isGroup ? qsTr("%n member(s)", "", memberCount.count)
                                                 : pane.presenceText(app.currentPresence)
                        onClicked: pane.infoOpen = !pane.infoOpen
                    }
                    IconButton {
                        objectName: "chat.search"
                        command: "screen"
                        iconName: "search"
                        tip: qsTr("Search messages")
                        onClicked: pane.enterSearch()
                    }
                    AppButton {
                        objectName: "call.join"
                        visible: pane.isGroup && app.currentGroupCall && !app.callLive
                        implicitHeight: 34
                        kind: "soft"
                        text: qsTr("Join call")
                        enabled: pane.canSend && app.connected
                        command: "app.startCall"
                        onClicked: app.startCall()
                    }
                    IconButton {
                        objectName: "chat.call"
                        visible: !(pane.isGroup && app.currentGroupCall && !app.callLive)
                        iconName: "phone"
                        tip: qsTr("Call")
                        enabled: pane.canSend && app.connected && !app.callLive
                        command: "app.startCall"
                        onClicked: app.startCall()
                    }
                    IconButton {
                        objectName: "chat.infoToggle"
                        command: "screen"
                        iconName: "panel"
                        tip: pane.isGroup ? qsTr("Group info") : qsTr("User info")
                        checkable: true
                        checked: pane.infoOpen
                        onClicked: pane.infoOpen = !pane.infoOpen
                    }
                    IconButton {
                        id: moreButton
                        objectName: "chat.more"
                        command: "screen"
                        iconName: "more"
                        tip: qsTr("More")
                        onClicked: moreMenu.popup(moreButton, 0, moreButton.height)
                    }
                }

                ChatSearchBar {
                    id: searchBar
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 8
                    visible: pane.searchMode
                    resultText: app.searching ? qsTr("%n result(s)", "", messages.hitCount) : ""
                    onCloseRequested: pane.closeSearch()
                }
            }

            // Messages
            MessageList {
                id: messages
                Layout.fillWidth: true
                Layout.fillHeight: true
                isGroup: pane.isGroup
                onImageClicked: (id) => imageViewer.show(id)
                onSaveRequested: (id, name) => app.saveAttachmentAs(id, name)
                onContextRequested: (id, text, canCopyImage, mine) => {
                    messageMenu.msgId = id
                    messageMenu.copyText = text
                    messageMenu.canCopyImage = canCopyImage
                    messageMenu.mine = mine
                    messageMenu.popup()
                }
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: inactiveLabel.implicitHeight + 24
                visible: pane.isGroup && !app.currentGroupActive
                color: Theme.bg

                Label {
                    id: inactiveLabel
                    objectName: "chat.inactive"
                    anchors.fill: parent
                    anchors.margins: 12
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    text: qsTr("You are no longer a member of this group.")
                }
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: chatError.implicitHeight + 12
                visible: app.chatError !== ""
                color: Theme.bg

                ErrorLabel {
                    id: chatError
                    objectName: "chat.error"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    text: app.chatError
                }
            }

            Composer {
                id: composer
                Layout.fillWidth: true
                visible: pane.canSend
                input: input
                onAttachImage: photoDialog.open()
                onAttachFile: fileDialog.open()
                onSubmit: pane.submit()

                AppField {
                    id: input
                    objectName: "chat.input"
                    anchors.fill: parent
                    enabled: pane.canSend
                    font.pixelSize: Theme.textMessage
                    placeholderText: qsTr("Write a message…")
                    background: null
                    onTextChanged: {
                        if (!pane.replacingDraft)
                            app.composerEdited(text)
                    }
                    // Return and Enter send, whatever the modifiers; the field never takes a line break.
                    Keys.onPressed: (event) => {
                        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                            event.accepted = true
                            pane.submit()
                        }
                    }
                }
            }
        }

        // The room of the panel and its dividing line, while they stand beside the conversation.
        Item {
            Layout.preferredWidth: info.width + 1
            Layout.fillHeight: true
            visible: pane.infoOpen && !pane.infoOverlays
        }
    }

    Rectangle {
        objectName: "chat.infoDivider"
        anchors.right: info.left
        anchors.top: info.top
        width: 1
        height: info.height
        visible: info.visible
        color: Theme.line
    }

    InfoPanel {
        id: info
        anchors.right: parent.right
        anchors.top: parent.top
        width: 270
        height: pane.infoOverlays ? messages.y + messages.height : pane.height
        // What does not fit a short window stays inside the panel, off the composer below it (drawn as one
        // layer while it lies over the conversation: the software renderer clips no vector icon).
        clip: true
        layer.enabled: pane.infoOverlays && visible
        visible: pane.infoOpen
        isGroup: pane.isGroup
        onCloseRequested: pane.infoOpen = false
        onSearchRequested: pane.enterSearch()
        onLeaveRequested: leaveDialog.open()
        onDeleteRequested: pane.deleteRequested()

        // Lying over the messages, the panel keeps their clicks and scrolling to itself.
        MouseArea {
            anchors.fill: parent
            z: -1
            acceptedButtons: Qt.AllButtons
            onWheel: (wheel) => wheel.accepted = true
        }
    }

    // The number of members is all the pane reads of the member list.
    Instantiator {
        id: memberCount
        model: app.memberModel
        delegate: QtObject {}
    }

    Menu {
        id: moreMenu

        MenuItem {
            readonly property string command: "screen"
            text: qsTr("Search messages")
            onTriggered: pane.enterSearch()
        }
        MenuItem {
            readonly property string command: "screen"
            text: pane.infoOpen ? qsTr("Hide info panel") : qsTr("Show info panel")
            onTriggered: pane.infoOpen = !pane.infoOpen
        }
        MenuItem {
            readonly property string command: "app.leaveGroup"
            text: qsTr("Leave group")
            visible: pane.isGroup
            height: visible ? implicitHeight : 0
            enabled: app.currentGroupActive
            onTriggered: leaveDialog.open()
        }
        MenuItem {
            readonly property string command: "app.deleteConversation"
            text: qsTr("Delete chat")
            onTriggered: pane.deleteRequested()
        }
    }

    Menu {
        id: messageMenu
        property string msgId: ""
        property string copyText: ""
        property bool canCopyImage: false
        property bool mine: false

        MenuItem {
            objectName: "chat.copy"
            readonly property string command: "app.copyText"
            text: qsTr("Copy text")
            enabled: messageMenu.copyText !== ""
            onTriggered: app.copyText(messageMenu.copyText)
        }
        MenuItem {
            objectName: "chat.copyImage"
            readonly property string command: "app.copyImage"
            text: qsTr("Copy image")
            visible: messageMenu.canCopyImage
            height: visible ? implicitHeight : 0
            onTriggered: app.copyImage(messageMenu.msgId)
        }
        MenuItem {
            objectName: "chat.revoke"
            readonly property string command: "app.revokeMessage"
            text: qsTr("Delete message")
            visible: messageMenu.mine
            height: visible ? implicitHeight : 0
            enabled: !pane.isGroup || app.currentGroupActive
            onTriggered: revokeDialog.ask(messageMenu.msgId)
        }
    }

    AppDialog {
        id: revokeDialog
        property string msgId: ""
        function ask(id) {
            msgId = id
            open()
        }
        contentObjectName: "revoke.dialog"
        cancelName: "revoke.cancel"
        confirmName: "revoke.confirm"
        danger: true
        title: qsTr("Delete message?")
        message: pane.isGroup ? qsTr("The message will be deleted for everyone in this group.")
                              : qsTr("The message will be deleted for you and %1.").arg(app.currentTitle)
        confirmText: qsTr("Delete")
        confirmCommand: "app.revokeMessage"
        onConfirmed: app.revokeMessage(msgId)
    }

    AppDialog {
        id: leaveDialog
        contentObjectName: "leave.dialog"
        cancelName: "leave.cancel"
        confirmName: "leave.confirm"
        danger: true
        title: qsTr("Leave “%1”?").arg(app.currentTitle)
        message: qsTr("You will stop receiving messages from this group. History stays on this device.")
        confirmText: qsTr("Leave group")
        confirmCommand: "app.leaveGroup"
        onConfirmed: app.leaveGroup()
    }

    AppFileDialog {
        id: photoDialog
        currentFolder: StandardPaths.writableLocation(StandardPaths.HomeLocation)
        title: qsTr("Send photo")
        fileMode: FileDialog.OpenFile
        nameFilters: [qsTr("Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.heic)")]
        onAccepted: app.sendFile(selectedFile, true)
    }
    AppFileDialog {
        id: fileDialog
        currentFolder: StandardPaths.writableLocation(StandardPaths.HomeLocation)
        title: qsTr("Send file")
        fileMode: FileDialog.OpenFile
        onAccepted: app.sendFile(selectedFile, false)
    }

    ImageViewer { id: imageViewer }

    Loader {
        id: testFiles
        active: app.testBuild
        source: "TestFiles.qml"
    }
    Connections {
        target: testFiles.item
        ignoreUnknownSignals: true
        function onPhotoChosen(path) { app.sendFile(app.localFileUrl(path), true) }
        function onFileChosen(path) { app.sendFile(app.localFileUrl(path), false) }
    }
}
