import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The account's devices: this one marked, any other removable once the identity passphrase is typed.
SheetPage {
    id: page

    title: qsTr("Devices")
    backName: "devices.back"
    cardWidth: 520
    cardHeight: 520
    onBack: app.closeSubPage()

    AppField {
        id: passphrase
        objectName: "devices.passphrase"
        Layout.fillWidth: true
        echoMode: TextInput.Password
        placeholderText: qsTr("Identity passphrase (required to remove a device)")
    }
    ErrorLabel {
        objectName: "devices.error"
        Layout.fillWidth: true
        text: app.devicesError
    }
    ListView {
        objectName: "devices.list"
        Layout.fillWidth: true
        Layout.preferredHeight: 320
        clip: true
        spacing: 2
        model: app.deviceModel
        boundsBehavior: Flickable.StopAtBounds

        delegate: Rectangle {
            id: row
            required property string device_id
            required property bool current

            width: ListView.view.width
            height: 52
            color: "transparent"

            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 1
                color: Theme.line
            }
            RowLayout {
                anchors.fill: parent
                spacing: 10

                Icon { name: "device"; color: Theme.muted }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 1
                    Label {
                        Layout.fillWidth: true
                        text: row.device_id
                        textFormat: Text.PlainText
                        color: Theme.fg
                        font.family: Theme.monoFamily
                        font.pixelSize: 12
                        elide: Text.ElideMiddle
                    }
                    Label {
                        visible: row.current
                        text: qsTr("This device")
                        color: Theme.ok
                        font.pixelSize: 12
                    }
                }
                AppButton {
                    objectName: row.current ? "" : "devices.remove." + row.device_id
                    visible: !row.current
                    command: "app.removeDevice"
                    kind: "danger"
                    implicitHeight: 32
                    enabled: !app.busy
                    text: qsTr("Remove")
                    onClicked: {
                        app.removeDevice(row.device_id, passphrase.text)
                        passphrase.clear()
                    }
                }
            }
        }
    }
}
