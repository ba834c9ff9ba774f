import QtQuick
import QtQuick.Controls
import QtTest
import Quorl
import "helpers.js" as H

// The pages shown while no account is unlocked: what each sends to the controller, what it empties, and
// how it follows the controller's state.
TestCase {
    id: testCase
    name: "Onboarding"
    when: windowShown
    visible: true
    width: 800
    height: 600

    Component { id: welcomeComponent; WelcomePage { width: 800; height: 600 } }
    Component { id: loginComponent; LoginPage { width: 800; height: 600 } }
    Component { id: setpwComponent; SetPasswordPage { width: 800; height: 600 } }
    Component { id: unlockComponent; UnlockPage { width: 800; height: 600 } }
    Component { id: wipedComponent; WipedPage { width: 800; height: 600 } }
    Component { id: registerComponent; RegisterPage { width: 800; height: 600 } }
    Component { id: frameComponent; OnboardingPage { width: 800; height: 480; maxWidth: 340 } }

    function init() {
        ui.reset()
        app.reset()
    }

    function find(name) { return H.find(testCase, name) || H.find(H.rootOf(testCase.Window.window), name) }

    function test_frameGeometry() {
        const page = createTemporaryObject(frameComponent, testCase)
        const column = page.children[0].contentItem.children[0]
        compare(column.width, 340)
        page.width = 300
        compare(column.width, 252)
        // A column that fits is centred; the frame alone is short.
        verify(column.y > 32)
    }

    function test_welcome() {
        const page = createTemporaryObject(welcomeComponent, testCase)
        compare(find("welcome.server").text, "No server selected")
        compare(find("welcome.changeServer").text, "Choose server")
        app.serverConfigured = true
        app.serverAddress = "chat.example.org:8443"
        compare(find("welcome.server").text, "chat.example.org:8443")
        compare(find("welcome.changeServer").text, "Change server")
        find("welcome.changeServer").clicked()
        find("welcome.register").clicked()
        find("welcome.login").clicked()
        compare(app.callsOf("goServer"), [[""]])
        compare(app.callsOf("goRegister").length, 1)
        compare(app.callsOf("goLogin").length, 1)
        app.busy = true
        verify(!find("welcome.register").enabled)
        verify(!find("welcome.login").enabled)
        verify(!find("welcome.changeServer").enabled)
        verify(!find("welcome.error").visible)
        app.welcomeError = "network error"
        verify(find("welcome.error").visible)
    }

    function test_loginSubmitsAndEmptiesThePassphrase() {
        app.loginUsername = "alice"
        const page = createTemporaryObject(loginComponent, testCase)
        const user = find("login.username")
        const pass = find("login.passphrase")
        compare(user.text, "alice")
        app.loginUsername = "bob"
        compare(user.text, "alice")
        compare(pass.echoMode, TextInput.Password)
        pass.text = "  word one two  "
        mouseClick(pass)
        keyClick(Qt.Key_Return)
        compare(app.callsOf("submitLogin").length, 0)
        find("login.submit").clicked()
        compare(app.callsOf("submitLogin"), [["alice", "  word one two  "]])
        compare(pass.text, "")
        compare(user.text, "alice")
        pass.text = "secret"
        app.busy = true
        verify(!find("login.submit").enabled)
        verify(find("login.back").enabled)
        find("login.back").clicked()
        compare(pass.text, "")
        compare(app.callsOf("goWelcome").length, 1)
    }

    function test_setPasswordEnterSubmitsEvenWhileBusy() {
        const page = createTemporaryObject(setpwComponent, testCase)
        const pw = find("setpw.password")
        const confirm = find("setpw.confirm")
        pw.text = "password1"
        confirm.text = "password1"
        mouseClick(pw)
        keyClick(Qt.Key_Return)
        compare(app.callsOf("submitPassword").length, 0)
        app.busy = true
        verify(!find("setpw.submit").enabled)
        verify(!find("setpw.back").enabled)
        mouseClick(confirm)
        keyClick(Qt.Key_Return)
        compare(app.callsOf("submitPassword"), [["password1", "password1"]])
        compare(pw.text, "")
        compare(confirm.text, "")
        app.busy = false
        pw.text = "abc"
        find("setpw.back").clicked()
        compare(pw.text, "")
        compare(app.callsOf("goWelcome").length, 1)
    }

    // A secret typed into a field is gone once it has been handed over, undo history included.
    function test_secretsLeaveNoUndo_data() {
        return [
            { tag: "login", component: loginComponent, field: "login.passphrase", submit: "login.submit" },
            { tag: "set password", component: setpwComponent, field: "setpw.password", submit: "setpw.submit" },
            { tag: "set password, confirmation", component: setpwComponent, field: "setpw.confirm", submit: "setpw.submit" },
            { tag: "unlock", component: unlockComponent, field: "unlock.password", submit: "unlock.submit" }
        ]
    }
    function test_secretsLeaveNoUndo(data) {
        createTemporaryObject(data.component, testCase)
        const field = find(data.field)
        mouseClick(field)
        for (const key of [Qt.Key_S, Qt.Key_E, Qt.Key_C])
            keyClick(key)
        compare(field.text, "sec")
        mouseClick(find(data.submit))
        compare(field.text, "")
        verify(!field.canUndo)
        field.undo()
        compare(field.text, "")
    }

    function test_unlock() {
        app.username = "alice"
        const page = createTemporaryObject(unlockComponent, testCase)
        compare(page.subtitle, "alice")
        compare(find("unlock.remaining").text, "")
        app.unlockRemaining = 2
        compare(find("unlock.remaining").text, "remaining: 2")
        verify(Qt.colorEqual(find("unlock.remaining").color, Theme.muted))
        // The last attempt is announced plainly, in the danger colour.
        app.unlockRemaining = 1
        compare(find("unlock.remaining").text,
                "One attempt left: one more wrong password erases this device's messages.")
        verify(Qt.colorEqual(find("unlock.remaining").color, Theme.danger))
        app.unlockRemaining = 0
        compare(find("unlock.remaining").text, "remaining: 0")
        // The one-time search indexing of an unlock after an update; its line takes no room while nothing
        // is indexed.
        const reset = find("unlock.resetAccount")
        const remaining = find("unlock.remaining")
        const gapWithout = reset.y - (remaining.y + remaining.height)
        compare(find("unlock.searchIndex").text, "")
        app.searchIndexPercent = 45
        compare(find("unlock.searchIndex").text, "Preparing search: 45%")
        tryVerify(() => reset.y - (remaining.y + remaining.height) > gapWithout)
        app.searchIndexPercent = -1
        compare(find("unlock.searchIndex").text, "")
        tryCompare(reset, "y", remaining.y + remaining.height + gapWithout)
        compare(gapWithout, 14 + 8)  // the column's spacing and the button's own margin
        const field = find("unlock.password")
        field.text = "hunter22"
        mouseClick(field)
        app.busy = true
        keyClick(Qt.Key_Return)
        compare(app.callsOf("unlock"), [["hunter22"]])
        compare(field.text, "")
        compare(find("unlock.proxy").text, "Proxy settings")
        app.proxyEnabled = true
        app.proxyHost = "10.0.0.1"
        app.proxyPort = 1080
        compare(find("unlock.proxy").text, "Proxy: 10.0.0.1:1080")
        compare(find("unlock.quit").text, "Quit tessik")
        verify(!find("unlock.resetAccount").enabled)
    }

    function test_wiped() {
        const page = createTemporaryObject(wipedComponent, testCase)
        compare(page.subtitle, "")
        find("wiped.relogin").clicked()
        compare(app.callsOf("relogin").length, 1)
    }

    function test_registerEntropyPad() {
        const page = createTemporaryObject(registerComponent, testCase)
        const pad = find("register.entropyPad")
        verify(pad.visible)
        tryVerify(() => pad.activeFocus)
        verify(!find("register.username").visible)
        keyClick(Qt.Key_A)
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Shift)
        keyClick(Qt.Key_Left)
        verify(pad.activeFocus)
        const keys = app.callsOf("addEntropyKey").map(c => c[0])
        compare(keys, [Qt.Key_A, Qt.Key_Tab, Qt.Key_Shift, Qt.Key_Left])
        compare(app.callsOf("addEntropyKey")[0][1], "a")
        // An automatic repeat is consumed without counting.
        const repeat = { key: Qt.Key_B, text: "b", isAutoRepeat: true, accepted: false }
        pad.takeKey(repeat)
        verify(repeat.accepted)
        compare(app.callsOf("addEntropyKey").length, 4)
        app.entropyCount = 17
        compare(find("register.entropyProgress").value, 17 / 40)
        verify(!find("register.submit").visible)
        verify(find("register.back").visible)

        // Focused it is drawn on the page's colour, without the focus in the soft one.
        verify(Qt.colorEqual(pad.color, Theme.bg))
        mouseClick(find("register.back"))
        verify(!pad.activeFocus)
        verify(Qt.colorEqual(pad.color, Theme.soft))
        keyClick(Qt.Key_C)
        compare(app.callsOf("addEntropyKey").length, 4)
        mouseClick(pad)
        verify(pad.activeFocus)
        verify(Qt.colorEqual(pad.color, Theme.bg))
    }

    // Keys pressed on after the 40th while the passphrase comes go nowhere: not into the username field that
    // appears, until the person clicks it.
    function test_registerSurplusKeysAreSwallowed() {
        createTemporaryObject(registerComponent, testCase)
        const username = find("register.username")
        tryVerify(() => find("register.entropyPad").activeFocus)
        app.entropyCount = 40
        app.generatedPassphrase = "one two three four five six seven eight nine ten eleven twelve"
        for (const key of [Qt.Key_S, Qt.Key_X, Qt.Key_Space, Qt.Key_Return, Qt.Key_Backspace])
            keyClick(key)
        compare(username.text, "")
        compare(app.callsOf("checkUsername"), [])
        compare(app.callsOf("addEntropyKey"), [])
        // The field has just appeared: click it where its layout puts it, as a person sees it.
        verify(waitForItemPolished(username.parent))
        mouseClick(username)
        tryVerify(() => username.activeFocus)
        keyClick(Qt.Key_A)
        compare(username.text, "a")
    }

    function test_registerChoosing() {
        const page = createTemporaryObject(registerComponent, testCase)
        app.generatedPassphrase = "one two three four five six seven eight nine ten eleven twelve"
        verify(page.ready)
        verify(!find("register.entropyPad").visible)
        compare(find("register.passphrase").text, app.generatedPassphrase)
        const status = find("register.usernameStatus")
        const submit = find("register.submit")
        compare(status.text, "Enter a username to check availability")
        find("register.username").text = " alice "
        compare(app.callsOf("checkUsername"), [[" alice "]])
        app.usernameChecking = true
        compare(status.text, "Checking username…")
        verify(Qt.colorEqual(status.color, Theme.muted))
        app.usernameChecking = false
        app.usernameError = "username taken"
        compare(status.text, "username taken")
        verify(Qt.colorEqual(status.color, Theme.danger))
        app.usernameError = ""
        app.usernameAvailable = true
        compare(status.text, "Username available")
        verify(!submit.enabled)
        find("register.confirmSaved").checked = true
        verify(submit.enabled)
        app.usernameChecking = true
        verify(!submit.enabled)
        verify(Qt.colorEqual(submit.backgroundColor, Theme.line))
        app.usernameChecking = false
        submit.clicked()
        compare(app.callsOf("submitRegister"), [[" alice ", true]])
        app.busy = true
        verify(!submit.enabled)
        verify(!find("register.back").enabled)
    }
}
