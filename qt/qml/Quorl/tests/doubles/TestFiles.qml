import QtQuick

// Test builds only: path fields that stand in for the file dialogs of the chat pane that open files. Return in
// "chat.testPhotoPath" or "chat.testFilePath" sends that file as a photo or as a file.
Item {
    id: root
    signal photoChosen(string path)
    signal fileChosen(string path)

    width: 8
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
}
