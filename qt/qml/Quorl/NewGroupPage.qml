import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Naming a group and picking its members; Create (or Enter in the empty member field) asks the controller.
SheetPage {
    id: page

    title: qsTr("New group")
    onBack: app.closeSubPage()
    Component.onCompleted: {
        refusedRequest = request
        groupName.forceActiveFocus()
    }

    function create() { app.createGroup(groupName.text, members.collect().join(",")) }

    // The group as the person has it now. A refusal answers the group as it was when the refusal came: once
    // the name or the members change it no longer applies, and the next Create is asked afresh.
    readonly property string request: JSON.stringify([groupName.text, members.selected, members.text])
    property string refusedRequest
    Connections {
        target: app
        function onNewgroupErrorChanged() { page.refusedRequest = page.request }
    }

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
        text: page.request === page.refusedRequest ? app.newgroupError : ""
    }
}
