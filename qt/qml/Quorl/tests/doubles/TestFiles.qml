import QtQuick

// Test builds only: path fields that stand in for the platform's file dialogs of the chat pane. Return in
// "chat.testPhotoPath" or "chat.testFilePath" sends that file as a photo or as a file; Return in
// "chat.testSavePath" is the answer to the save dialog the person asked for last.
Item {
    id: root
    signal photoChosen(string path)
    signal fileChosen(string path)
    signal saveChosen(string path)

    width: 12
    height: 1

    TextInput {
        objectName: "chat.testPhotoPath"
        width: 4
        height: 1
        opacity: 0
        onAccepted: root.photoChosen(text)
    }
    TextInput {
        objectName: "chat.testFilePath"
        x: 4
        width: 4
        height: 1
        opacity: 0
        onAccepted: root.fileChosen(text)
    }
    TextInput {
        objectName: "chat.testSavePath"
        x: 8
        width: 4
        height: 1
        opacity: 0
        onAccepted: root.saveChosen(text)
    }
}
