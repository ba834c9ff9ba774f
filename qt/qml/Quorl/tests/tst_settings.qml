import QtQuick
import QtQuick.Controls
import QtTest
import Quorl
import "helpers.js" as H

// The settings sheet and the avatar crop dialog, driven as a person does.
TestCase {
    id: testCase
    name: "Settings"
    when: windowShown
    visible: true
    width: 900
    height: 760

    Component { id: pageComponent; SettingsPage { width: 900; height: 760 } }
    Component { id: cropComponent; AvatarCropDialog {} }

    // Small generated pictures: 2:1, 1:2 and square.
    readonly property string wide: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAACgAAAAUCAIAAABwJOjsAAAAJElEQVR4nGM4kWI0IIhh1OJRi0ctHrV41OJRi0ctHrV45FgMALrARf25Vm8yAAAAAElFTkSuQmCC"
    readonly property string tall: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABQAAAAoCAIAAABxU02MAAAAJElEQVR4nGM4kWJENmIY1TyqeVTzqOZRzaOaRzWPah7VTC4CAHbZRf1KMxlNAAAAAElFTkSuQmCC"
    readonly property string square: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAB4AAAAeCAIAAAC0Ujn1AAAAJ0lEQVR4nGM4kWJEI8QwavSo0aNGjxo9avSo0aNGjxo9avSo0eQjAIB2zrWjxeOVAAAAAElFTkSuQmCC"

    function init() {
        ui.reset()
        app.reset()
        app.page = "main"
        app.subPage = "settings"
        app.username = "alice"
    }

    function find(name) { return H.find(H.rootOf(testCase.Window.window), name) || findChild(testCase, name) }

    // Scrolls the sheet with the wheel, as a person does, until the save button is in view (the wheel scrolls
    // with an animation).
    function scrollToSave(page) {
        const inView = () => {
            const save = find("settings.savePassword")
            const y = save.mapToItem(page, 0, 0).y
            return y > 0 && y + save.height < page.height - 60
        }
        for (let i = 0; i < 40 && !inView(); ++i) {
            mouseWheel(page, page.width / 2, page.height / 2, 0, -240)
            wait(30)
        }
        tryVerify(inView)
        // A wheel's scroll glides on (a flick): clicks go where the button has come to rest.
        let view = find("settings.savePassword").parent
        while (view.contentY === undefined)
            view = view.parent
        tryVerify(() => !view.moving && !view.flicking, 5000, "the sheet came to rest")
        verify(inView())
    }

    function openCrop(url) {
        const dialog = createTemporaryObject(cropComponent, testCase)
        dialog.openWith(url)
        tryVerify(() => dialog.opened && dialog.ready)
        return dialog
    }

    // ---- crop dialog ----

    function test_coverAndPan_data() {
        return [
            { tag: "square", pic: "square", dx: 80, dy: 80, tx: 0, ty: 0 },
            { tag: "wide pans sideways only", pic: "wide", dx: 1000, dy: 80, sideways: true },
            { tag: "tall pans up and down only", pic: "tall", dx: 80, dy: -1000, upDown: true }
        ]
    }
    function test_coverAndPan(data) {
        const dialog = openCrop(testCase[data.pic])
        compare(dialog.zoom, 1)
        compare(Math.min(dialog.dispW, dialog.dispH), dialog.side)
        const area = find("avatarCrop.area")
        mouseDrag(area, area.width / 2, area.height / 2, data.dx, data.dy)
        const mx = (dialog.dispW - dialog.side) / 2
        const my = (dialog.dispH - dialog.side) / 2
        if (data.sideways) {
            fuzzyCompare(dialog.tx, mx, 0.01)
            compare(dialog.ty, 0)
        } else if (data.upDown) {
            compare(dialog.tx, 0)
            fuzzyCompare(dialog.ty, -my, 0.01)
        } else {
            compare(dialog.tx, 0)
            compare(dialog.ty, 0)
        }
    }

    function test_zoomLimits() {
        const dialog = openCrop(wide)
        const zoomOut = find("avatarCrop.zoomOut")
        const zoomIn = find("avatarCrop.zoomIn")
        verify(!zoomOut.enabled)
        verify(zoomIn.enabled)
        for (let i = 0; i < 12; ++i) {
            if (zoomIn.enabled)
                mouseClick(zoomIn)
        }
        compare(dialog.zoom, 5)
        verify(!zoomIn.enabled)
        const area = find("avatarCrop.area")
        mouseWheel(area, area.width / 2, area.height / 2, 0, 120)
        compare(dialog.zoom, 5)
        compare(find("avatarCrop.zoom").value, 5)
        for (let i = 0; i < 30; ++i)
            mouseWheel(area, area.width / 2, area.height / 2, 0, -120)
        compare(dialog.zoom, 1)
        verify(!zoomOut.enabled)
        // Zooming keeps the point under the centre, unless the clamp pulls the picture back.
        dialog.setZoom(2)
        dialog.tx = 10
        dialog.setZoom(3)
        fuzzyCompare(dialog.tx, 15, 0.001)
        dialog.setZoom(1)
        compare(dialog.tx, Math.min(5, (dialog.dispW - dialog.side) / 2))
    }

    function test_confirmGivesTheViewportSquare() {
        const dialog = openCrop(wide)
        mouseClick(find("avatarCrop.confirm"))
        const calls = app.callsOf("setAvatarCropped")
        compare(calls.length, 1)
        compare(String(calls[0][0]), wide)
        fuzzyCompare(calls[0][1], 0.25, 1e-9)
        fuzzyCompare(calls[0][2], 0, 1e-9)
        fuzzyCompare(calls[0][3], 0.5, 1e-9)
        fuzzyCompare(calls[0][4], 1, 1e-9)
        tryVerify(() => !dialog.visible)
        compare(String(dialog.source), "")
        // Reopened, it starts at zoom 1 and centred again.
        dialog.openWith(wide)
        tryVerify(() => dialog.ready)
        compare(dialog.zoom, 1)
        compare(dialog.tx, 0)
    }

    function test_unreadablePicture() {
        const dialog = createTemporaryObject(cropComponent, testCase)
        dialog.openWith("file:///nonexistent/picture.png")
        tryVerify(() => find("avatarCrop.error") !== null && find("avatarCrop.error").visible)
        verify(!find("avatarCrop.confirm").enabled)
        verify(find("avatarCrop.cancel").enabled)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
    }

    // ---- settings page ----

    // A failed save leaves the controller's value, and the switch goes back to it.
    function test_switchesFollowTheController() {
        createTemporaryObject(pageComponent, testCase)
        const receipts = find("settings.readReceipts")
        verify(receipts.checked)
        mouseClick(receipts)
        compare(app.callsOf("setReadReceipts"), [[false]])
        verify(!receipts.checked)
        app.settingsError = "network error"
        app.settingsChanged()
        verify(receipts.checked)
        compare(find("settings.error").text, "network error")
        // A save that succeeds: the controller's value moves and the switch stays with it.
        mouseClick(find("settings.presence"))
        compare(app.callsOf("setPresenceVisible"), [[false]])
        app.presenceVisible = false
        app.settingsChanged()
        verify(!find("settings.presence").checked)
    }

    function test_languageButtonsRetranslateInPlace() {
        ui.language = "en"
        createTemporaryObject(pageComponent, testCase)
        const save = find("settings.savePassword")
        const zh = find("settings.lang.zh")
        const en = find("settings.lang.en")
        compare(save.text, "Change unlock password")
        compare(en.kind, "primary")
        mouseClick(zh)
        compare(ui.language, "zh")
        compare(zh.kind, "primary")
        compare(en.kind, "soft")
        verify(save.text !== "Change unlock password")
        compare(zh.text, "中文")
        compare(en.text, "English")
        verify(find("settings.savePassword") === save)
        mouseClick(en)
        compare(save.text, "Change unlock password")
    }

    function test_passwordFieldsEmptiedAfterSave() {
        const page = createTemporaryObject(pageComponent, testCase)
        verify(find("settings.passwordNote").visible)
        verify(find("settings.passwordNote").text.length > 0)
        const names = ["settings.oldPassword", "settings.newPassword", "settings.confirmPassword"]
        const typed = ["oldsecret", "newsecret1", "newsecret1"]
        // The password fields are at the foot of the sheet: scroll down to them first.
        scrollToSave(page)
        for (let i = 0; i < 3; ++i) {
            mouseClick(find(names[i]))
            for (const ch of typed[i])
                keyClick(ch)
        }
        keyClick(Qt.Key_Return)
        compare(app.callsOf("changeUnlockPassword"), [typed])
        for (const n of names)
            compare(find(n).text, "")
        // The button does the same, also with nothing typed; while busy it cannot be clicked.
        mouseClick(find("settings.savePassword"))
        compare(app.callsOf("changeUnlockPassword").length, 2)
        app.busy = true
        verify(!find("settings.savePassword").enabled)
    }

    // An outcome line that appears below the fold is brought into view within the sheet: the last unlock
    // attempt's warning after a click on the save button, an error while the top of the sheet is shown, the
    // saved notice.
    function test_outcomeComesIntoView_data() {
        return [
            { tag: "last attempt after saving", name: "settings.error", scroll: true, property: "settingsError",
              text: "Wrong password. One attempt left: one more wrong password erases this device's messages." },
            { tag: "error with the top in view", name: "settings.error", scroll: false, property: "settingsError",
              text: "network error" },
            { tag: "saved", name: "settings.saved", scroll: true, property: "settingsSaved",
              text: "Unlock password updated" }
        ]
    }
    function test_outcomeComesIntoView(data) {
        const page = createTemporaryObject(pageComponent, testCase)
        waitForRendering(page)
        if (data.scroll) {
            scrollToSave(page)
            mouseClick(find("settings.savePassword"))
            compare(app.callsOf("changeUnlockPassword").length, 1)
        } else {
            mouseClick(find("settings.readReceipts"))
        }
        app[data.property] = data.text
        const line = find(data.name)
        let view = line.parent
        while (view.contentY === undefined)
            view = view.parent
        verify(view.contentHeight > view.height + 200, "the sheet scrolls")
        const inView = () => {
            const y = line.mapToItem(view, 0, 0).y
            return line.visible && line.height > 0 && y >= 0 && y + line.height <= view.height + 0.5
        }
        // Placed by the layout below the button, not where a hidden item waits.
        tryVerify(() => line.y > find("settings.savePassword").y)
        tryVerify(inView, 2000, data.name + " at " + line.mapToItem(view, 0, 0).y + " of " + view.height)
        // Scrolled back up by hand, the sheet stays where the person puts it.
        const revealedAt = view.contentY
        mouseWheel(page, page.width / 2, page.height / 2, 0, 240)
        tryVerify(() => view.contentY < revealedAt - 100)
        let settled = -1
        while (settled !== view.contentY) {
            settled = view.contentY
            wait(100)
        }
        verify(settled < revealedAt - 100)
    }

    function test_photoControls() {
        createTemporaryObject(pageComponent, testCase)
        verify(!find("settings.avatarRemove").visible)
        app.myAvatarVersion = 17
        verify(find("settings.avatarRemove").visible)
        mouseClick(find("settings.avatarRemove"))
        compare(app.callsOf("removeAvatar").length, 1)
        // The test-only picker hands a path to the crop dialog.
        const picker = findChild(testCase, "settings.testAvatarPath").parent
        verify(picker)
        picker.path = "/tmp/none.png"
        picker.choose()
        tryVerify(() => find("avatarCrop.dialog") !== null && find("avatarCrop.dialog").visible)
        mouseClick(find("avatarCrop.cancel"))
        compare(app.callsOf("setAvatarCropped").length, 0)
    }

    function test_serverAndProxyLines() {
        app.serverAddress = "chat.example.org:8443"
        app.serverFingerprint = ""
        createTemporaryObject(pageComponent, testCase)
        compare(app.callsOf("refreshServer").length, 1)
        compare(find("settings.serverUrl").text, "chat.example.org:8443")
        compare(find("settings.serverFingerprint").text, "verified by system CA")
        compare(find("settings.proxySummary").text, "Not used")
        app.proxyHost = "10.0.0.1"
        app.proxyPort = 1080
        compare(find("settings.proxySummary").text, "Not used")
        app.proxyEnabled = true
        compare(find("settings.proxySummary").text, "10.0.0.1:1080")
    }
}
