import QtQuick

// Asks before a conversation and its history are removed from this device.
AppDialog {
    id: dialog

    property string convId: ""
    property string convTitle: ""
    property bool isGroup: false

    function ask(id, title, group) {
        convId = id
        convTitle = title
        isGroup = group
        open()
    }

    contentObjectName: "deleteconv.dialog"
    cancelName: "deleteconv.cancel"
    confirmName: "deleteconv.confirm"
    title: qsTr("Delete “%1”?").arg(convTitle)
    message: isGroup
             ? qsTr("The chat and its history will be removed from this device. If you are still in this group, you will also leave it.")
             : qsTr("The chat and its history will be removed from this device only. New messages will bring it back.")
    confirmText: qsTr("Delete")
    danger: true
    confirmCommand: "app.deleteConversation"
    onConfirmed: app.deleteConversation(convId)
}
