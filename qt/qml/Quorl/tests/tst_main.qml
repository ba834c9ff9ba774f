import QtQuick
import QtTest
import Quorl
import "helpers.js" as H

// The main window: page routing by app.page, the tooltip palette, and the quit and sign-out confirmations.
TestCase {
    id: testCase
    name: "Main"
    when: windowShown

    Component { id: mainComponent; Main {} }

    property var window: null

    function find(name) { return H.find(H.rootOf(window), name) }

    function init() {
        ui.reset()
        app.reset()
        window = createTemporaryObject(mainComponent, testCase)
        verify(window)
        waitForRendering(window.contentItem)
    }

    function test_routing_data() {
        return [
            { tag: "welcome", page: "welcome", probe: "welcome.register" },
            { tag: "server", page: "server", probe: "server.address" },
            { tag: "register", page: "register", probe: "register.entropyPad" },
            { tag: "login", page: "login", probe: "login.username" },
            { tag: "setpw", page: "setpw", probe: "setpw.password" },
            { tag: "unlock", page: "unlock", probe: "unlock.password" },
            { tag: "wiped", page: "wiped", probe: "wiped.relogin" },
            { tag: "main", page: "main", probe: "main.convList" },
            { tag: "unknown", page: "nowhere", probe: "welcome.register" }
        ]
    }
    function test_routing(data) {
        app.page = data.page
        verify(find(data.probe), data.probe)
        const all = ["welcome.register", "server.address", "register.entropyPad", "login.username",
                     "setpw.password", "unlock.password", "wiped.relogin", "main.convList"]
        for (const other of all) {
            if (other !== data.probe)
                compare(find(other), null, other)
        }
    }

    function test_welcomeValuesShareOnePage() {
        const page = find("welcome.register").parent
        app.page = "something else"
        compare(find("welcome.register").parent, page)
        app.page = "main"
        compare(find("welcome.register"), null)
        verify(find("main.convList"))
    }

    function test_tooltipColoursFollowMode() {
        verify(Qt.colorEqual(window.palette.toolTipBase, "#333a44"))
        verify(Qt.colorEqual(window.palette.toolTipText, "#ffffff"))
        ui.theme = "dark"
        verify(Qt.colorEqual(window.palette.toolTipBase, "#2b3a4a"))
        verify(Qt.colorEqual(window.palette.toolTipText, "#ffffff"))
        verify(Qt.colorEqual(window.palette.window, "#17212b"))
    }

    function test_quitDialog() {
        window.confirmQuit()
        const dialogContent = find("quit.dialog")
        verify(dialogContent)
        tryVerify(() => dialogContent.visible)
        const message = "Local data will be locked. You will need your unlock password next time."
        verify(H.find(dialogContent, "quit.confirm"))
        compare(dialogContent.children[1].text, message)
        app.callLive = true
        compare(dialogContent.children[1].text, "Local data will be locked and the current call will end. You will need your unlock password next time.")
        mouseClick(find("quit.confirm"))
        compare(app.callsOf("quitApp").length, 1)
        tryVerify(() => !dialogContent.visible)
    }

    function test_quitDialogCancel() {
        window.confirmQuit()
        tryVerify(() => find("quit.dialog") && find("quit.dialog").visible)
        const content = find("quit.dialog")
        mouseClick(find("quit.cancel"))
        tryVerify(() => !content.visible)
        compare(app.callsOf("quitApp").length, 0)
    }

    function test_resetConfirmationRule_data() {
        return [
            { tag: "exact", username: "alice", typed: "alice", enabled: true },
            { tag: "capitals and spaces", username: "alice", typed: "  ALICE \t", enabled: true },
            { tag: "no-break and ideographic space", username: "alice", typed: "\u00a0\u3000Alice\u2028", enabled: true },
            { tag: "byte order mark", username: "alice", typed: "\ufeffalice", enabled: true },
            { tag: "space inside", username: "alice", typed: "ali ce", enabled: false },
            { tag: "other name", username: "alice", typed: "bob", enabled: false },
            { tag: "empty typed", username: "alice", typed: "", enabled: false },
            { tag: "no username", username: "", typed: "", enabled: false },
            { tag: "no username, typed", username: "", typed: "alice", enabled: false }
        ]
    }
    function test_resetConfirmationRule(data) {
        app.username = data.username
        window.confirmResetAccount()
        tryVerify(() => find("resetaccount.dialog") && find("resetaccount.dialog").visible)
        const field = find("resetaccount.username")
        field.text = data.typed
        compare(find("resetaccount.confirm").enabled, data.enabled)
    }

    function test_resetFollowsUsernameAndConfirms() {
        app.username = "alice"
        window.confirmResetAccount()
        tryVerify(() => find("resetaccount.dialog") && find("resetaccount.dialog").visible)
        const field = find("resetaccount.username")
        field.text = "bob"
        verify(!find("resetaccount.confirm").enabled)
        app.username = "bob"
        verify(find("resetaccount.confirm").enabled)
        keyClick(Qt.Key_Return)
        compare(app.callsOf("resetAccount").length, 0)
        mouseClick(find("resetaccount.confirm"))
        compare(app.callsOf("resetAccount").length, 1)
    }

    function test_resetReopensEmptyWithFocus() {
        app.username = "alice"
        window.confirmResetAccount()
        tryVerify(() => find("resetaccount.dialog") && find("resetaccount.dialog").visible)
        const content = find("resetaccount.dialog")
        find("resetaccount.username").text = "ali"
        mouseClick(find("resetaccount.cancel"))
        tryVerify(() => !content.visible)
        window.confirmResetAccount()
        tryVerify(() => find("resetaccount.username") && find("resetaccount.username").activeFocus)
        compare(find("resetaccount.username").text, "")
    }

    // Typing goes where the person types next; nothing here gives a field the focus itself.
    function test_focusAfterPageChanges() {
        app.page = "setpw"
        tryVerify(() => find("setpw.password") && find("setpw.password").activeFocus)
        app.page = "register"
        tryVerify(() => find("register.entropyPad") && find("register.entropyPad").activeFocus)
        app.generatedPassphrase = "one two three four five six seven eight nine ten eleven twelve"
        // The passphrase takes the keys still meant for the pad; the person clicks into the username.
        keyClick(Qt.Key_B)
        compare(find("register.username").text, "")
        mouseClick(find("register.username"))
        keyClick(Qt.Key_B)
        compare(find("register.username").text, "b")
        app.page = "unlock"
        tryVerify(() => find("unlock.password") && find("unlock.password").activeFocus)
    }

    function test_focusAfterLockFromTheDrawer() {
        app.page = "main"
        mouseClick(find("main.search"))
        mouseClick(find("main.menu"))
        tryVerify(() => find("main.drawer").opened)
        mouseClick(find("main.lock"))
        compare(app.callsOf("lock").length, 1)
        app.page = "unlock"  // what the controller does on lock
        tryVerify(() => find("unlock.password") && find("unlock.password").activeFocus)
        keyClick(Qt.Key_X)
        compare(find("unlock.password").text, "x")
    }

    // The idle lock comes while a menu of the chat pane is open.
    function test_focusAfterIdleLockWithAPopupOpen() {
        app.page = "main"
        app.currentTitle = "bob"
        app.currentConvId = "bob"
        tryVerify(() => find("chat.more") !== null)
        mouseClick(find("chat.more"))
        waitForRendering(window.contentItem)
        app.page = "unlock"
        tryVerify(() => find("unlock.password") && find("unlock.password").activeFocus)
    }

    function test_focusInTheComposerOfAnOpenedChat() {
        app.page = "main"
        app.convModel.setRows([app.conversation({ conv_id: "bob", title: "bob" }),
                               app.conversation({ conv_id: "carol", title: "carol" })])
        mouseClick(find("main.search"))
        verify(find("main.search").activeFocus)
        app.currentTitle = "bob"
        app.currentConvId = "bob"
        tryVerify(() => find("chat.input") && find("chat.input").activeFocus)
        mouseClick(find("main.search"))
        app.currentTitle = "carol"
        app.currentConvId = "carol"
        tryVerify(() => find("chat.input").activeFocus)
        keyClick(Qt.Key_H)
        compare(find("chat.input").text, "h")
    }
}
