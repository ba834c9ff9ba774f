import QtQuick
import QtTest
import Quorl
import "helpers.js" as H

// Text that the program did not write (names, titles, previews, message texts, server values, error lines,
// notices) is shown on every page, and only ever as plain text: a peer or a server must not be able to
// inject markup, links or image fetches. Each source carries its own markup marker; every marker must be
// shown somewhere, and every text item that holds raw markup must render it as plain text.
TestCase {
    id: testCase
    name: "ForeignText"
    when: windowShown

    Component { id: mainComponent; Main {} }

    property var window: null

    function mark(source) { return "<img src='http://x/" + source + "'><i>" + source + "</i>" }

    // Every item with a text and a text format in the window's visual tree (open popups included).
    function textItems(item, out) {
        if (!item)
            return out
        if (typeof item.text === "string" && item.textFormat !== undefined)
            out.push(item)
        const kids = item.children
        if (kids) {
            for (let i = 0; i < kids.length; ++i)
                textItems(kids[i], out)
        }
        return out
    }

    function init() {
        ui.reset()
        app.reset()
        window = createTemporaryObject(mainComponent, testCase)
        verify(window)
    }

    function test_shownAsPlainText_data() {
        return [
            { tag: "welcome", page: "welcome", set: { serverConfigured: true, serverAddress: mark("address"),
                welcomeError: mark("welcomeError") } },
            { tag: "server", page: "server", set: { serverError: mark("serverError"), proxyEnabled: true,
                proxyHost: mark("proxyHost"), probe: { url: mark("url"), address: mark("probeAddress"),
                serverId: mark("serverId"), fingerprint: "9F86 D081", caTrusted: false } },
              shown: ["serverError", "proxyHost", "probeAddress", "serverId"] },
            { tag: "register", page: "register", set: { generatedPassphrase: "w1 w2", usernameError: mark("usernameError"),
                registerError: mark("registerError") } },
            { tag: "login", page: "login", set: { loginError: mark("loginError") } },
            { tag: "setpw", page: "setpw", set: { setpwError: mark("setpwError") } },
            { tag: "unlock", page: "unlock", set: { username: mark("username"), unlockError: mark("unlockError"),
                proxyEnabled: true, proxyHost: mark("proxyHost") }, resetDialog: true },
            { tag: "main", page: "main", set: { username: mark("username"), mainError: mark("mainError"),
                deviceAlert: mark("deviceAlert"), toast: mark("toast"), currentConvId: "alice",
                currentTitle: mark("currentTitle"), chatError: mark("chatError"), typingConvs: ["g-1"] },
              conversations: true, messages: true,
              shown: ["mainError", "deviceAlert", "toast", "currentTitle", "chatError", "convTitle", "preview",
                      "groupPreview", "sender", "text", "fileName"] },
            { tag: "new chat", page: "main", set: { subPage: "newchat", newchatError: mark("newchatError"),
                newchatSuggestions: [{ username: mark("suggestion") }] } }
        ]
    }
    function test_shownAsPlainText(data) {
        app.page = data.page
        for (const key in data.set)
            app[key] = data.set[key]
        if (data.conversations) {
            app.convModel.setRows([
                app.conversation({ conv_id: "alice", title: mark("convTitle"), last_text: mark("preview"), last_ts: 1 }),
                app.conversation({ conv_id: "g-1", title: "Team", kind: "group", last_sender: "carol",
                                   last_text: mark("groupPreview"), last_ts: 2 })
            ])
        }
        if (data.messages) {
            app.msgModel.setRows([
                app.message({ msg_id: "m1", sender: "carol", text: mark("text"), sent_ts: 1 }),
                app.message({ msg_id: "m2", sender: mark("sender"), text: "hi", sent_ts: 2 }),
                app.message({ msg_id: "m3", sender: "carol", kind: "file", file_name: mark("fileName"), size: 10, sent_ts: 3 })
            ])
            app.currentKind = "group"
        }
        if (data.resetDialog)
            window.confirmResetAccount()
        waitForRendering(window.contentItem)

        const shown = data.shown || Object.keys(data.set).filter(k => String(data.set[k]).indexOf("<i>") >= 0)
                                                         .map(k => data.set[k].match(/<i>(.*)<\/i>/)[1])
        tryVerify(() => {
            const items = textItems(H.rootOf(window), [])
            return shown.every(s => items.some(t => t.visible && t.text.indexOf(mark(s)) >= 0))
        }, 3000, "every source is shown")
        let raw = 0
        for (const item of textItems(H.rootOf(window), [])) {
            if (item.text.indexOf("<i>") < 0)
                continue
            ++raw
            compare(item.textFormat, Text.PlainText, String(item) + " in " + String(item.parent) + ": " + item.text)
        }
        verify(raw >= shown.length)
    }
}
