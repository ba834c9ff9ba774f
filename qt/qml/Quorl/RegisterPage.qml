import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Creating an account: random key presses feed the passphrase generation, then the passphrase is shown,
// the username is chosen and checked, and the person confirms that the passphrase is saved.
OnboardingPage {
    id: page

    readonly property bool ready: app.generatedPassphrase !== ""

    title: qsTr("Create account")
    subtitle: qsTr("Your identity passphrase is the only way to log in on a new device. Write it down and keep it safe.")
    badgeIcon: "user"
    maxWidth: 460

    // Keys still pressed for the pad once the passphrase shows must not land in the username: the passphrase
    // box takes the keyboard from the pad and swallows them until the person moves on (a click or Tab).
    onReadyChanged: if (ready) passphraseBox.forceActiveFocus()
    Component.onCompleted: if (ready) passphraseBox.forceActiveFocus()

    // The status line of the username check: the first rule that applies.
    function statusText(checking, error, available) {
        if (checking)
            return qsTr("Checking username…")
        if (error !== "")
            return error
        if (available)
            return qsTr("Username available")
        return qsTr("Enter a username to check availability")
    }

    AppField {
        id: username
        objectName: "register.username"
        Layout.fillWidth: true
        visible: page.ready
        placeholderText: qsTr("Username")
        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhPreferLowercase
        onTextChanged: app.checkUsername(text)
    }
    Label {
        objectName: "register.usernameStatus"
        // The same answer as the text, for what reads the screen by state rather than by words.
        readonly property bool available: app.usernameAvailable && !app.usernameChecking
        Layout.fillWidth: true
        visible: page.ready
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: page.statusText(app.usernameChecking, app.usernameError, app.usernameAvailable)
        color: app.usernameError !== "" ? Theme.danger : Theme.muted
    }
    Rectangle {
        id: pad
        objectName: "register.entropyPad"
        Layout.fillWidth: true
        visible: !page.ready
        implicitHeight: padColumn.implicitHeight + 32
        radius: 10
        color: activeFocus ? Theme.bg : Theme.soft
        border.width: activeFocus ? 2 : 1
        border.color: activeFocus ? Theme.primary : Theme.line
        activeFocusOnTab: true

        function grab() {
            if (visible)
                forceActiveFocus()
        }
        Component.onCompleted: grab()
        onVisibleChanged: grab()

        // Every key press is consumed here (Tab included); each one that is not an automatic repeat counts.
        // The program's key filter keeps a held key's repeats away from this item, also where the window
        // system sends them as new presses (X11).
        property bool ignoresKeyRepeats: true
        function takeKey(event) {
            event.accepted = true
            if (!event.isAutoRepeat)
                app.addEntropyKey(event.key, event.text)
        }
        Keys.onPressed: (event) => takeKey(event)
        Keys.onShortcutOverride: (event) => { event.accepted = true }

        TapHandler { onTapped: pad.forceActiveFocus() }

        ColumnLayout {
            id: padColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10

            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.fg
                font.pixelSize: Theme.textBody
                text: qsTr("Press random keys on your keyboard until the bar is full. This adds extra randomness to your passphrase.")
            }
            ProgressBar {
                objectName: "register.entropyProgress"
                // The style fills the bar in the palette's dark role (the line colour) on its midlight role.
                palette.dark: Theme.primary
                palette.midlight: Theme.field
                Layout.fillWidth: true
                from: 0
                to: 1
                value: app.entropyTarget > 0 ? app.entropyCount / app.entropyTarget : 0
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                color: Theme.muted
                font.pixelSize: Theme.textSmall
                text: qsTr("%1 / %2").arg(app.entropyCount).arg(app.entropyTarget)
            }
        }
    }
    Rectangle {
        id: passphraseBox
        Layout.fillWidth: true
        visible: page.ready
        radius: 10
        color: Theme.soft
        implicitHeight: passphrase.implicitHeight + 24

        Keys.onPressed: (event) => { event.accepted = event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab }
        Keys.onShortcutOverride: (event) => { event.accepted = true }

        TextArea {
            id: passphrase
            objectName: "register.passphrase"
            anchors.fill: parent
            anchors.margins: 4
            readOnly: true
            selectByMouse: true
            text: app.generatedPassphrase
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            color: Theme.fg
            selectionColor: Theme.primary
            selectedTextColor: Theme.inkPrimary
            font.pixelSize: Theme.textMessage
            font.family: Theme.monoFamily
            background: null
        }
    }
    CheckBox {
        id: confirmSaved
        objectName: "register.confirmSaved"
        readonly property string command: "screen"
        visible: page.ready
        text: qsTr("I have saved my passphrase")
        palette.windowText: Theme.fg
        // The style draws the box's border in the mid role and a pressed one in the dark role, both the line
        // colour: the box would vanish.
        palette.mid: Theme.muted
        palette.dark: Theme.primary
        palette.base: Theme.bg
        palette.text: Theme.fg
        contentItem: Text {
            text: confirmSaved.text
            color: Theme.fg
            font: confirmSaved.font
            verticalAlignment: Text.AlignVCenter
            leftPadding: confirmSaved.indicator.width + confirmSaved.spacing
        }
    }
    AppButton {
        objectName: "register.submit"
        Layout.fillWidth: true
        visible: page.ready
        text: qsTr("Continue")
        grayWhenDisabled: true
        enabled: !app.busy && app.usernameAvailable && !app.usernameChecking && confirmSaved.checked
        command: "app.submitRegister"
        onClicked: app.submitRegister(username.text, confirmSaved.checked)
    }
    AppButton {
        objectName: "register.back"
        Layout.fillWidth: true
        kind: "flat"
        text: qsTr("Back")
        enabled: !app.busy
        command: "app.goWelcome"
        onClicked: app.goWelcome()
    }
    ErrorLabel {
        objectName: "register.error"
        Layout.fillWidth: true
        text: app.registerError
    }
}
