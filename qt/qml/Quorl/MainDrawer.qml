import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The account menu of the main page: profile, sheets, palettes, lock, permanent sign-out and quit.
Drawer {
    id: drawer

    // One palette of the quick theme switch; the palette stored in ui.theme is marked.
    component Swatch: AbstractButton {
        id: swatch
        property string paletteName: ""
        property color fill: "transparent"
        readonly property string command: "ui.theme"
        readonly property bool chosen: ui.theme === paletteName

        objectName: "drawer.theme." + paletteName
        implicitWidth: 24
        implicitHeight: 24
        onClicked: ui.theme = paletteName

        background: Rectangle {
            radius: 12
            color: swatch.fill
            border.width: swatch.chosen ? 3 : 1
            border.color: swatch.chosen ? Theme.fg : Theme.line
        }
    }

    // Closes the drawer, then runs the entry's action while it slides away.
    function go(fn) {
        close()
        fn()
    }

    edge: Qt.LeftEdge
    width: 290
    height: parent ? parent.height : 600
    modal: true
    // Opened by the menu button only: no drag margin at the window's edge. It stays interactive, because a
    // drawer that is not lets no press on the scrim reach it.
    interactive: true
    dragMargin: 0
    focus: false
    closePolicy: Popup.CloseOnPressOutside

    Overlay.modal: Rectangle { color: Theme.scrim }

    // The drawer takes no keyboard focus, so Escape reaches it as a window shortcut.
    Shortcut {
        sequence: "Escape"
        enabled: drawer.opened || drawer.visible
        onActivated: drawer.close()
    }

    enter: Transition {
        NumberAnimation { property: "position"; to: 1; duration: app.testBuild ? 0 : 180; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "position"; to: 0; duration: app.testBuild ? 0 : 140; easing.type: Easing.Linear }
    }

    background: Rectangle { color: Theme.side }

    contentItem: ColumnLayout {
        objectName: "main.drawer"
        readonly property bool opened: drawer.opened
        spacing: 0

        AbstractButton {
            id: profile
            objectName: "main.profile"
            Layout.fillWidth: true
            implicitHeight: profileColumn.implicitHeight + 36
            hoverEnabled: true
            readonly property string command: "app.showSettings"
            onClicked: drawer.go(() => app.showSettings())

            background: Rectangle { color: profile.hovered ? Theme.hover : "transparent" }
            contentItem: Item {
                ColumnLayout {
                    id: profileColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.topMargin: 14
                    spacing: 8

                    Item { implicitHeight: 4 }
                    Avatar {
                        Layout.leftMargin: 18
                        size: 56
                        name: app.username
                        username: app.username
                        version: app.myAvatarVersion
                    }
                    Label {
                        Layout.leftMargin: 18
                        Layout.fillWidth: true
                        text: app.username
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: Theme.fg
                        font.pixelSize: Theme.textMessage
                        font.weight: Font.DemiBold
                    }
                    Label {
                        Layout.leftMargin: 18
                        text: app.connected ? qsTr("Connected") : qsTr("Connecting…")
                        color: Theme.muted
                        font.pixelSize: Theme.textSmall
                    }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.line }

        DrawerItem {
            objectName: "drawer.newChat"
            iconName: "user"
            text: qsTr("New chat")
            command: "app.showNewChat"
            onClicked: drawer.go(() => app.showNewChat())
        }
        DrawerItem {
            objectName: "main.newGroup"
            iconName: "group"
            text: qsTr("New group")
            command: "app.showNewGroup"
            onClicked: drawer.go(() => app.showNewGroup())
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            implicitHeight: 1
            color: Theme.line
        }
        DrawerItem {
            objectName: "main.devices"
            iconName: "device"
            text: qsTr("Devices")
            command: "app.showDevices"
            onClicked: drawer.go(() => app.showDevices())
        }
        DrawerItem {
            objectName: "main.settings"
            iconName: "gear"
            text: qsTr("Settings")
            command: "app.showSettings"
            onClicked: drawer.go(() => app.showSettings())
        }
        Row {
            Layout.leftMargin: 56
            Layout.topMargin: 2
            Layout.bottomMargin: 8
            spacing: 8

            Swatch { paletteName: "blue"; fill: "#3390ec" }
            Swatch { paletteName: "purple"; fill: "#8257e6" }
            Swatch { paletteName: "gray"; fill: "#4d5866" }
            Swatch { paletteName: "dark"; fill: "#17212b" }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.bottomMargin: 4
            implicitHeight: 1
            color: Theme.line
        }
        DrawerItem {
            objectName: "main.lock"
            iconName: "lock"
            text: qsTr("Lock")
            command: "app.lock"
            onClicked: drawer.go(() => app.lock())
        }
        DrawerItem {
            objectName: "drawer.resetAccount"
            iconName: "trash"
            danger: true
            text: qsTr("Sign out of this account permanently")
            command: "screen"
            onClicked: drawer.go(() => window.confirmResetAccount())
        }
        DrawerItem {
            objectName: "main.quit"
            iconName: "quit"
            danger: true
            text: qsTr("Quit %1").arg(ui.appName)
            command: "screen"
            onClicked: drawer.go(() => window.confirmQuit())
        }

        Item { Layout.fillHeight: true }

        Label {
            Layout.fillWidth: true
            Layout.margins: 16
            text: ui.appName + " · " + qsTr("end-to-end encrypted")
            color: Theme.muted
            font.pixelSize: Theme.textTiny
            elide: Text.ElideRight
        }
    }
}
