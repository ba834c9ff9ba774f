import QtQuick

// Asks before quitting: quitting locks the local data (and ends a call in progress).
AppDialog {
    contentObjectName: "quit.dialog"
    cancelName: "quit.cancel"
    confirmName: "quit.confirm"
    title: qsTr("Quit %1?").arg(ui.appName)
    message: app.callLive
             ? qsTr("Local data will be locked and the current call will end. You will need your unlock password next time.")
             : qsTr("Local data will be locked. You will need your unlock password next time.")
    confirmText: qsTr("Quit")
    danger: true
    confirmCommand: "app.quitApp"
    onConfirmed: app.quitApp()
}
