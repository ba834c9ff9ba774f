import QtQuick
import QtQuick.Controls
import QtTest
import Quorl
import "helpers.js" as H

// The devices sheet and the security dialog, driven as a person does.
TestCase {
    id: testCase
    name: "Security"
    when: windowShown
    visible: true
    width: 900
    height: 760

    Component { id: devicesComponent; DevicesPage { width: 900; height: 760 } }
    Component { id: settingsComponent; SettingsPage { width: 900; height: 760 } }
    Component { id: mainComponent; Main {} }
    Component { id: infoComponent; InfoPanel { width: 320; height: 600; isGroup: true } }
    Component { id: registerComponent; RegisterPage { width: 900; height: 760 } }
    TextMetrics { id: metrics }

    function init() {
        ui.reset()
        app.reset()
        app.page = "main"
        app.username = "alice"
    }

    function find(name) { return H.find(H.rootOf(testCase.Window.window), name) || findChild(testCase, name) }

    function typeInto(item, text) {
        mouseClick(item)
        for (const ch of text)
            keyClick(ch)
    }

    function test_devicesRemoveOthersOnly() {
        app.subPage = "devices"
        app.deviceModel.append({ device_id: "aaaa", current: true })
        app.deviceModel.append({ device_id: "bbbb", current: false })
        createTemporaryObject(devicesComponent, testCase)
        tryVerify(() => find("devices.remove.bbbb") !== null)
        verify(!find("devices.remove.aaaa"))

        typeInto(find("devices.passphrase"), "two words")
        mouseClick(find("devices.remove.bbbb"))
        compare(app.callsOf("removeDevice"), [["bbbb", "two words"]])
        compare(find("devices.passphrase").text, "")
        // While a request is out no removal can be asked for.
        app.busy = true
        verify(!find("devices.remove.bbbb").enabled)
        app.devicesError = "wrong passphrase"
        compare(find("devices.error").text, "wrong passphrase")
    }

    function test_securityDialogActions() {
        app.subPage = "settings"
        createTemporaryObject(settingsComponent, testCase)
        mouseClick(find("security.open"))
        compare(app.callsOf("getSecurity"), [[""]])
        tryVerify(() => find("security.username") !== null && find("security.username").visible)
        verify(!find("security.info").loaded)
        app.securityInfo = "My identity code:\nabc"
        verify(find("security.info").loaded)

        typeInto(find("security.username"), "bob")
        mouseClick(find("security.lookup"))
        compare(app.callsOf("getSecurity")[1], ["bob"])
        typeInto(find("security.fingerprint"), "AB CD")
        mouseClick(find("security.verify"))
        compare(app.callsOf("verifyIdentity"), [["bob", "AB CD"]])
        mouseClick(find("security.strict"))
        compare(app.callsOf("setRequireVerified"), [[true]])

        // A confirmation is shown as one, an error in the danger colour.
        app.securityMessage = "Saved"
        app.securityConfirmed = true
        compare(find("security.message").color, Theme.ok)
        app.securityMessage = "identity mismatch"
        app.securityConfirmed = false
        compare(find("security.message").color, Theme.danger)

        const approve = find("security.approveHistory")
        const device = find("security.device")
        tryVerify(() => device.visible)
        typeInto(device, "d1")
        typeInto(find("security.deviceFingerprint"), "code")
        mouseClick(approve)
        compare(app.callsOf("approveHistory"), [["d1", "code"]])
        mouseClick(find("security.close"))
        tryVerify(() => !find("security.username") || !find("security.username").visible)
    }

    // In the program's window at its smallest height the outcome line lies below the fold: a wrong code
    // scrolls it into view, and so does each later outcome.
    function test_outcomeLineComesIntoView() {
        app.subPage = "settings"
        const window = createTemporaryObject(mainComponent, testCase, { height: 480 })
        const inWindow = name => H.find(H.rootOf(window), name)
        tryVerify(() => window.contentItem.height === 480)
        tryVerify(() => inWindow("security.open") !== null)
        mouseClick(inWindow("security.open"))
        tryVerify(() => inWindow("security.verify") !== null && inWindow("security.verify").visible)
        app.securityInfo = "My identity code:\n0123 4567 89ab cdef\nThis device: aaaa\nDevice code:\nfedc ba98\nbob:\n1111 2222\nNot verified"
        const view = inWindow("security.dialog").contentItem
        const message = inWindow("security.message")
        function shown() {
            const top = message.mapToItem(view, 0, 0).y
            return message.visible && top >= 0 && top + message.height <= view.height
        }
        mouseClick(inWindow("security.verify"))
        compare(app.callsOf("verifyIdentity").length, 1)
        app.securityMessage = "identity mismatch"
        waitForRendering(window.contentItem)
        tryVerify(shown)
        view.contentY = 0
        waitForRendering(window.contentItem)
        verify(!shown())
        app.securityMessage = "history approval failed"
        tryVerify(shown)
    }

    // Codes meant to be compared character by character are drawn in a fixed-pitch font: narrow and wide
    // letters take the same room.
    function test_codesAreMonospaced_data() {
        return [
            { tag: "device id", component: devicesComponent, text: "dev-0123456789" },
            { tag: "member fingerprint", component: infoComponent, text: "05ab 77cd 1234" },
            { tag: "passphrase", component: registerComponent, text: "one two three four five six seven eight nine ten eleven twelve" },
            { tag: "security codes", component: settingsComponent, open: "security.open",
              text: "My identity code:\n05ab 77cd 1234\nThis device: dev-0123456789" }
        ]
    }
    function test_codesAreMonospaced(data) {
        app.deviceModel.append({ device_id: data.text, current: true })
        app.memberModel.setRows([{ username: "bob", removable: false }])
        app.fingerprints = { "bob": data.text }
        app.generatedPassphrase = data.text
        const screen = createTemporaryObject(data.component, testCase)
        // A dialog's codes lie in the window's overlay.
        let within = screen
        if (data.open) {
            mouseClick(find(data.open))
            app.securityInfo = data.text
            within = H.rootOf(testCase.Window.window)
        }
        let label = null
        tryVerify(() => (label = H.findBy(within, o => o.text === data.text && o.font !== undefined && o.visible)) !== null)
        metrics.font = label.font
        metrics.text = "iiii"
        const narrow = metrics.advanceWidth
        metrics.text = "WWWW"
        compare(metrics.advanceWidth, narrow)
    }
}
