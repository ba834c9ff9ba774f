import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Naming a group and picking its members; Create (or Enter in the empty member field) asks the controller.
SheetPage {
    id: page

    title: qsTr("New group")
    onBack: app.closeSubPage()
    Component.onCompleted: groupName.forceActiveFocus()

    function create() { app.createGroup(groupName.text, members.collect().join(",")) }

    AppField {
        id: groupName
        objectName: "newgroup.name"
        Layout.fillWidth: true
        focus: true
        placeholderText: qsTr("Group name")
    }
    MemberPicker {
        id: members
        Layout.fillWidth: true
        fieldName: "newgroup.members"
        listName: "newgroup.suggestions"
        rowPrefix: "newgroup.suggestion."
        chipPrefix: "newgroup.chip."
        placeholderText: qsTr("Add members: search username")
        onAccepted: page.create()
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        AppButton {
            objectName: "newgroup.cancel"
            Layout.fillWidth: true
            kind: "flat"
            text: qsTr("Cancel")
            command: "app.closeSubPage"
            onClicked: app.closeSubPage()
        }
        AppButton {
            objectName: "newgroup.submit"
            Layout.fillWidth: true
            text: qsTr("Create")
            enabled: !app.busy
            command: "app.createGroup"
            onClicked: page.create()
        }
    }
    ErrorLabel {
        objectName: "newgroup.error"
        Layout.fillWidth: true
        text: app.newgroupError
    }
}
