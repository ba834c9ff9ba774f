import QtQuick
import QtQuick.Controls
import QtTest
import Quorl
import "helpers.js" as H

// The main page: its column widths and status line, banners, the conversation list's rules, the drawer,
// the sheets and the delete confirmation.
TestCase {
    id: testCase
    name: "MainPage"
    when: windowShown
    visible: true
    width: 1040
    height: 680

    Component { id: mainPageComponent; MainPage { width: 1040; height: 680 } }
    Component { id: listComponent; ConversationList { width: 300; height: 400 } }
    Component { id: separatorComponent; DaySeparator { section: "2024-05-15" } }

    function cleanup() {
        Theme.fixedTime = 0
        Theme.renewNow()
    }

    function init() {
        ui.reset()
        app.reset()
        app.page = "main"
    }

    // Visual items first, then objects of closed popups, which hang off their owners.
    function find(name) { return shown(name) || findChild(testCase, name) }
    // Items in the window's visual tree only (what a person could see).
    function shown(name) { return H.find(H.rootOf(testCase.Window.window), name) }

    function test_leftColumnWidth_data() {
        return [
            { tag: "720", width: 720, left: 280 }, { tag: "875", width: 875, left: 280 },
            { tag: "1040", width: 1040, left: 332.8 }, { tag: "1125", width: 1125, left: 360 },
            { tag: "1600", width: 1600, left: 360 }
        ]
    }
    function test_leftColumnWidth(data) {
        const page = createTemporaryObject(mainPageComponent, testCase, { width: data.width })
        fuzzyCompare(page.leftWidth, data.left, 1e-9)
    }

    function test_statusLine_data() {
        return [
            { tag: "connected", connected: true, sync: "", text: "Connected" },
            { tag: "synced", connected: true, sync: "synced", text: "Connected · History synced" },
            { tag: "syncing", connected: true, sync: "syncing 3/10", text: "Connected · Syncing history 3/10" },
            { tag: "waiting", connected: true, sync: "waiting for another device", text: "Connected · Waiting for another device" },
            { tag: "other", connected: true, sync: "something else", text: "Connected · Waiting for another device" },
            { tag: "offline", connected: false, sync: "", text: "Connecting…" }
        ]
    }
    function test_statusLine(data) {
        const page = createTemporaryObject(mainPageComponent, testCase)
        compare(page.statusText(data.connected, data.sync), data.text)
        app.connected = data.connected
        app.syncStatus = data.sync
        compare(find("main.connection").text, data.connected ? "online" : "offline")
        compare(find("main.syncStatus").text, data.sync)
        verify(!find("main.connection").visible)
    }

    function test_bannersAndNotices() {
        createTemporaryObject(mainPageComponent, testCase)
        compare(find("main.insecureStore"), null)
        app.insecureStore = true
        verify(find("main.insecureStore"))
        const alert = find("main.deviceAlert")
        verify(alert && !alert.visible)
        compare(alert.height, 0)
        app.deviceAlert = "first\nsecond"
        verify(alert.visible)
        compare(find("main.deviceAlertText").text, "first\nsecond")
        find("main.deviceAlertClose").clicked()
        compare(app.callsOf("dismissDeviceAlert").length, 1)
        verify(!find("main.error").visible)
        app.mainError = "<b>forbidden</b>"
        verify(find("main.error").visible)
        compare(find("main.error").textFormat, Text.PlainText)
        verify(!find("main.toast").visible)
        app.toast = "Copied"
        verify(find("main.toast").visible)
        find("main.newChat").clicked()
        compare(app.callsOf("showNewChat").length, 1)
    }

    function test_searchFiltersTheList() {
        createTemporaryObject(mainPageComponent, testCase)
        app.convModel.setRows([app.conversation({ conv_id: "alice", title: "Alice", last_text: "lunch?" }),
                               app.conversation({ conv_id: "bob", title: "bob", last_text: "", last_kind: "image" })])
        const search = find("main.search")
        search.text = " LUN "
        tryVerify(() => find("main.conv.bob") && !find("main.conv.bob").visible)
        verify(find("main.conv.alice").visible)
        compare(find("main.conv.bob").height, 0)
        search.text = "photo"
        verify(!find("main.conv.bob").visible)
        mouseClick(search)
        keyClick(Qt.Key_Escape)
        compare(search.text, "")
        verify(search.activeFocus)
        verify(find("main.conv.bob").visible)
    }

    function test_matches_data() {
        return [
            { tag: "empty", filter: "", title: "x", text: "y", shown: true },
            { tag: "blanks", filter: "   ", title: "x", text: "y", shown: true },
            { tag: "title", filter: "ALI", title: "alice", text: "", shown: true },
            { tag: "text", filter: " lunch ", title: "bob", text: "Lunch at noon", shown: true },
            { tag: "no match", filter: "zed", title: "bob", text: "hi", shown: false }
        ]
    }
    function test_matches(data) {
        const list = createTemporaryObject(listComponent, testCase, { filter: data.filter })
        compare(list.matches(data.title, data.text), data.shown)
    }

    function test_preview_data() {
        return [
            { tag: "text", args: ["text", "hello", false, "bob", false], out: "hello" },
            { tag: "own image", args: ["image", "", true, "me", false], out: "You: Photo" },
            { tag: "image caption", args: ["image", "beach", false, "bob", false], out: "Photo: beach" },
            { tag: "file", args: ["file", "a.pdf", false, "bob", false], out: "\u{1F4CE} a.pdf" },
            { tag: "file without name", args: ["file", "", false, "bob", false], out: "\u{1F4CE} File" },
            { tag: "voice", args: ["voice", "ignored", false, "bob", false], out: "Voice message" },
            { tag: "sticker", args: ["sticker", "\u{1F44D}", false, "bob", false], out: "\u{1F44D} Sticker" },
            { tag: "sticker without emoji", args: ["sticker", "", false, "bob", false], out: " Sticker" },
            { tag: "group member", args: ["text", "hi", false, "carol", true], out: "carol: hi" },
            { tag: "group, no sender", args: ["text", "hi", false, "", true], out: "hi" },
            { tag: "own in group", args: ["text", "hi", true, "me", true], out: "You: hi" },
            { tag: "unknown kind", args: ["video", "clip", false, "bob", false], out: "clip" }
        ]
    }
    function test_preview(data) {
        const list = createTemporaryObject(listComponent, testCase)
        compare(list.preview.apply(list, data.args), data.out)
    }

    // Local times; `now` is a fixed Wednesday, 2024-05-15 14:30.
    function test_timeText_data() {
        const now = new Date(2024, 4, 15, 14, 30).getTime()
        const hour = 3600000
        return [
            { tag: "none", ts: 0, now: now, en: "", zh: "" },
            { tag: "today", ts: new Date(2024, 4, 15, 9, 5).getTime(), now: now, en: "09:05", zh: "09:05" },
            { tag: "yesterday", ts: new Date(2024, 4, 14, 23, 59).getTime(), now: now, en: "Yesterday", zh: "昨天" },
            { tag: "30 hours, day before yesterday", ts: new Date(2024, 4, 13, 23, 0).getTime(), now: new Date(2024, 4, 15, 5, 0).getTime(), en: "Mon", zh: "周一" },
            { tag: "five days", ts: new Date(2024, 4, 10, 12, 0).getTime(), now: now, en: "Fri", zh: "周五" },
            { tag: "future", ts: now + 2 * 86400000, now: now, en: "Fri", zh: "周五" },
            { tag: "six days and an hour", ts: now - 6 * 86400000 - hour, now: now, en: "5/9", zh: "5/9" },
            { tag: "last year", ts: new Date(2023, 11, 31, 10, 0).getTime(), now: now, en: "2023/12/31", zh: "2023/12/31" }
        ]
    }
    function test_timeText(data) {
        const list = createTemporaryObject(listComponent, testCase)
        compare(list.timeText(data.ts, data.now), data.en)
        ui.language = "zh"
        compare(list.timeText(data.ts, data.now), data.zh)
    }

    // One timer renews the day for every row and day pill: once midnight passes, a row's "HH:mm" and the
    // pill "Today" read "Yesterday", without the row or the pill being made again.
    function test_midnightRenewsDayTexts() {
        Theme.fixedTime = new Date(2024, 4, 15, 23, 59, 59, 900).getTime()
        Theme.renewNow()
        const list = createTemporaryObject(listComponent, testCase)
        app.convModel.setRows([app.conversation({ conv_id: "alice", title: "alice",
                                                  last_ts: new Date(2024, 4, 15, 9, 5).getTime() })])
        tryVerify(() => find("main.convTime.alice") !== null)
        const time = find("main.convTime.alice")
        const pill = createTemporaryObject(separatorComponent, testCase).children[0]
        compare(time.text, "09:05")
        compare(pill.text, "Today")
        Theme.fixedTime = new Date(2024, 4, 16, 0, 0, 0, 50).getTime()   // midnight passes; nothing else changes
        compare(time.text, "09:05")   // until the timer wakes
        tryCompare(time, "text", "Yesterday")
        compare(pill.text, "Yesterday")
        verify(find("main.convTime.alice") === time)
    }

    // The clock set right after it was wrong by a day or more (no midnight passes, the hourly renewal is far off):
    // the rows' times and the day pills follow within moments, without being made again.
    function test_clockSetRightRelabelsDays_data() {
        return [
            { tag: "a day ahead", wrong: new Date(2024, 4, 16, 10, 0).getTime(), time: "Yesterday", pill: "Yesterday" },
            { tag: "a day behind", wrong: new Date(2024, 4, 14, 10, 0).getTime(), time: "Wed", pill: "May 15" },
            { tag: "a year ahead", wrong: new Date(2025, 4, 15, 10, 0).getTime(), time: "2024/5/15", pill: "May 15, 2024" }
        ]
    }
    function test_clockSetRightRelabelsDays(data) {
        Theme.fixedTime = data.wrong
        Theme.renewNow()
        const list = createTemporaryObject(listComponent, testCase)
        app.convModel.setRows([app.conversation({ conv_id: "alice", title: "alice",
                                                  last_ts: new Date(2024, 4, 15, 9, 5).getTime() })])
        tryVerify(() => find("main.convTime.alice") !== null)
        const time = find("main.convTime.alice")
        const pill = createTemporaryObject(separatorComponent, testCase).children[0]
        compare(time.text, data.time)
        compare(pill.text, data.pill)
        Theme.fixedTime = new Date(2024, 4, 15, 10, 0).getTime()   // set right; nothing else changes
        tryCompare(pill, "text", "Today")
        compare(time.text, "09:05")
        verify(find("main.convTime.alice") === time)
    }

    function test_rows() {
        const list = createTemporaryObject(listComponent, testCase)
        verify(list.children.length > 0)
        app.convModel.setRows([
            app.conversation({ conv_id: "alice", title: "alice", last_mine: true, last_status: "read", last_ts: Date.now(), unread: 999 }),
            app.conversation({ conv_id: "g-1", title: "Team", kind: "group", last_mine: true, last_status: "", unread: 1000 }),
            app.conversation({ conv_id: "bob", title: "bob", unread: 0 })
        ])
        app.typingConvs = ["alice", "g-1"]
        tryVerify(() => find("main.conv.bob") !== null)
        verify(find("main.convTyping.alice").visible)
        verify(!find("main.convTyping.g-1").visible)
        const alice = find("main.conv.alice")
        compare(alice.height, 72)
        app.currentConvId = "alice"
        verify(alice.current)
        verify(Qt.colorEqual(alice.color, Theme.selection))
        mouseClick(find("main.conv.bob"))
        compare(app.callsOf("openConversation"), [["bob"]])
        mouseClick(find("main.conv.alice"), 40, 40, Qt.RightButton)
        compare(app.callsOf("openConversation").length, 1)
        tryVerify(() => find("main.convDelete") && find("main.convDelete").visible)
        let requested = null
        list.deleteRequested.connect((id, title, group) => { requested = [id, title, group] })
        find("main.convDelete").triggered()
        compare(requested, ["alice", "alice", false])
    }

    function test_emptyHint() {
        const list = createTemporaryObject(listComponent, testCase)
        let hint = null
        for (let i = 0; i < list.children.length; ++i) {
            if (list.children[i].text === "No chats yet. Use the pencil button to start one.")
                hint = list.children[i]
        }
        verify(hint)
        verify(hint.visible)
        app.convModel.append(app.conversation({ conv_id: "x", title: "x" }))
        tryVerify(() => !hint.visible)
        list.filter = "nothing matches"
        verify(!hint.visible)
    }

    function test_drawer() {
        createTemporaryObject(mainPageComponent, testCase)
        const drawer = find("main.drawer")
        verify(drawer)
        compare(drawer.opened, false)
        find("main.menu").clicked()
        tryVerify(() => find("main.drawer").opened)
        app.connected = true
        for (const palette of ["blue", "purple", "gray", "dark"])
            verify(find("drawer.theme." + palette), palette)
        find("drawer.theme.purple").clicked()
        compare(ui.theme, "purple")
        verify(find("main.drawer").opened)
        compare(find("drawer.theme.purple").background.border.width, 3)
        compare(find("drawer.theme.blue").background.border.width, 1)
        find("drawer.newChat").clicked()
        compare(app.callsOf("showNewChat").length, 1)
        tryVerify(() => !drawer.opened)
        find("main.menu").clicked()
        tryVerify(() => find("main.drawer").opened)
        find("main.lock").clicked()
        compare(app.callsOf("lock").length, 1)
        for (const name of ["main.profile", "main.newGroup", "main.devices", "main.settings", "drawer.resetAccount", "main.quit"])
            verify(find(name), name)
    }

    // A press on the scrim and Escape close the drawer; a drag from the window's edge does not open it.
    function test_drawerCloses() {
        createTemporaryObject(mainPageComponent, testCase)
        const drawer = find("main.drawer")
        mouseDrag(testCase, 2, 300, 200, 0)
        wait(50)
        verify(!drawer.opened)
        mouseClick(find("main.menu"))
        tryVerify(() => drawer.opened)
        mouseClick(testCase, 700, 300)
        tryVerify(() => !drawer.opened)
        compare(app.callsOf("openConversation").length, 0)
        mouseClick(find("main.menu"))
        tryVerify(() => drawer.opened)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !drawer.opened)
        // A press inside the drawer, off its entries, keeps it open.
        mouseClick(find("main.menu"))
        tryVerify(() => drawer.opened)
        mouseClick(drawer, 150, drawer.height - 60)
        wait(50)
        verify(drawer.opened)
    }

    // No entry of the drawer is cut, in either language.
    function test_drawerEntriesWholeInBothLanguages() {
        createTemporaryObject(mainPageComponent, testCase)
        mouseClick(find("main.menu"))
        tryVerify(() => find("main.drawer").opened)
        for (const language of ["en", "zh"]) {
            ui.language = language
            waitForRendering(find("main.drawer"))
            for (const name of ["drawer.newChat", "main.newGroup", "main.devices", "main.settings", "main.lock",
                                "drawer.resetAccount", "main.quit"]) {
                const label = find(name).contentItem.children[1]
                verify(!label.truncated, language + ": " + name + " is cut")
            }
        }
    }

    // The account header and the Settings entry both open the settings sheet, closing the drawer.
    function test_drawerOpensSettings_data() {
        return [{ tag: "header", name: "main.profile" }, { tag: "entry", name: "main.settings" }]
    }
    function test_drawerOpensSettings(data) {
        createTemporaryObject(mainPageComponent, testCase)
        mouseClick(find("main.menu"))
        tryVerify(() => find("main.drawer").opened)
        verify(find(data.name).enabled)
        mouseClick(find(data.name))
        compare(app.callsOf("showSettings").length, 1)
        tryVerify(() => !find("main.drawer").opened)
    }

    // A long warning breaks between words (a word longer than the line is the only one broken).
    function test_deviceAlertWrapsAtWords() {
        createTemporaryObject(mainPageComponent, testCase)
        app.deviceAlert = "bob added a new device (0123456789abcdef0123456789abcdef); your messages to them now also go to it."
        const label = find("main.deviceAlertText")
        compare(label.wrapMode, Text.Wrap)
        tryVerify(() => label.lineCount > 1)
    }

    function test_sheetsFollowSubPage() {
        createTemporaryObject(mainPageComponent, testCase)
        compare(shown("newchat.username"), null)
        app.subPage = "newchat"
        const field = find("newchat.username")
        verify(field)
        tryVerify(() => field.activeFocus)
        field.text = "al"
        app.subPage = "devices"
        compare(shown("newchat.username"), null)
        app.subPage = "newchat"
        compare(shown("newchat.username").text, "")
        app.subPage = ""
        compare(shown("newchat.username"), null)
    }

    function test_newChat() {
        createTemporaryObject(mainPageComponent, testCase)
        app.subPage = "newchat"
        const field = find("newchat.username")
        field.text = " ALI"
        compare(app.callsOf("searchUsers"), [[" ALI"]])
        app.newchatSuggestions = [{ username: "alice" }, { username: "bob" }]
        tryVerify(() => find("newchat.suggestion.alice") !== null)
        tryCompare(find("newchat.suggestions"), "height", 96)
        const label = find("newchat.suggestion.alice").contentItem.children[1]
        compare(label.text, "<b><font color=\"" + String(Theme.primary) + "\">ali</font></b>ce")
        compare(find("newchat.suggestion.bob").contentItem.children[1].text, "bob")
        mouseClick(find("newchat.suggestion.bob"))
        compare(app.callsOf("startDirect"), [["bob"]])
        app.busy = true
        verify(!find("newchat.submit").enabled)
        verify(!find("newchat.suggestion.alice").enabled)
        mouseClick(field)
        keyClick(Qt.Key_Return)
        compare(app.callsOf("startDirect"), [["bob"], [" ALI"]])
        find("newchat.cancel").clicked()
        compare(app.callsOf("closeSubPage").length, 1)
        app.newchatError = "username required"
        verify(find("newchat.error").visible)
        app.newchatSuggestions = []
        verify(!find("newchat.suggestions").visible)
    }

    function test_highlightEscapesMarkup() {
        createTemporaryObject(mainPageComponent, testCase)
        app.subPage = "newchat"
        const sheet = find("newchat.username").parent.parent.parent.parent.parent
        verify(sheet.highlight !== undefined)
        compare(sheet.highlight("a<b>c", "b"), "a&lt;<b><font color=\"" + String(Theme.primary) + "\">b</font></b>&gt;c")
        compare(sheet.highlight("x&y", ""), "x&amp;y")
        compare(sheet.highlight("alice", "zz"), "alice")
    }

    function test_sheetSwallowsInput() {
        createTemporaryObject(mainPageComponent, testCase)
        app.convModel.setRows([app.conversation({ conv_id: "alice", title: "alice" })])
        app.subPage = "newchat"
        tryVerify(() => find("newchat.username") !== null)
        mouseClick(testCase, 100, 120)
        compare(app.callsOf("openConversation").length, 0)
        keyClick(Qt.Key_Escape)
        verify(find("newchat.username") !== null)
    }

    // The confirmation before a chat is deleted.
    function test_deleteConfirmation() {
        createTemporaryObject(mainPageComponent, testCase)
        app.convModel.setRows([app.conversation({ conv_id: "g-1", title: "Team", kind: "group" })])
        tryVerify(() => find("main.conv.g-1") !== null)
        mouseClick(find("main.conv.g-1"), 40, 40, Qt.RightButton)
        tryVerify(() => find("main.convDelete") && find("main.convDelete").visible)
        find("main.convDelete").triggered()
        tryVerify(() => find("deleteconv.dialog") && find("deleteconv.dialog").visible)
        const content = find("deleteconv.dialog")
        compare(content.children[0].text, "Delete “Team”?")
        compare(content.children[1].text, "The chat and its history will be removed from this device. If you are still in this group, you will also leave it.")
        find("deleteconv.confirm").clicked()
        compare(app.callsOf("deleteConversation"), [["g-1"]])
    }
}
