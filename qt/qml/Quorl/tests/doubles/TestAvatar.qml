import QtQuick

// Test builds only: a hidden path field that hands a picture file to the avatar crop dialog without the
// platform's file dialog. Set `path`, then call choose().
Item {
    id: root
    objectName: "settings.testAvatar"
    property string path: ""
    signal chosen(string path)
    function choose() { chosen(path) }
    width: 0
    height: 0
    visible: false
}
