import QtQuick
import QtTest
import Quorl
import "helpers.js" as H

// The contract between controls and the core: every page, sheet, menu and dialog that a person can reach is
// walked, and each enabled button, menu entry and tab must name what it asks for (its `command`): an
// operation of the controller whose core command the core answers, or something that stays on screen.
TestCase {
    id: testCase
    name: "Commands"
    when: windowShown

    Component { id: mainComponent; Main {} }

    property var window: null

    // The controller's operations that controls may name, with the core command each one needs ("" for an
    // operation that needs none).
    readonly property var operations: ({
        "app.goServer": "", "app.goRegister": "generate_passphrase", "app.goLogin": "", "app.goWelcome": "",
        "app.relogin": "", "app.submitRegister": "register", "app.submitLogin": "login",
        "app.submitPassword": "register", "app.unlock": "unlock", "app.lock": "lock",
        "app.resetAccount": "reset_account", "app.quitApp": "lock", "app.probeServer": "probe_server",
        "app.confirmServer": "confirm_server", "app.saveProxy": "set_proxy",
        "app.testConnectivity": "test_connectivity", "app.dismissDeviceAlert": "", "app.showNewChat": "",
        "app.closeSubPage": "", "app.startDirect": "start_direct", "app.sendText": "send_text",
        "app.copyText": "", "app.copyImage": "get_attachment", "app.searchMessages": "search_messages",
        "app.showNewGroup": "create_group", "app.showDevices": "list_devices",
        "app.showSettings": "get_settings", "app.setReadReceipts": "set_settings",
        "app.setPresenceVisible": "set_settings", "app.removeAvatar": "set_avatar",
        "app.setAvatarCropped": "set_avatar", "app.changeUnlockPassword": "change_unlock_password",
        "app.getSecurity": "get_security", "app.verifyIdentity": "verify_identity",
        "app.setRequireVerified": "set_require_verified", "app.approveHistory": "approve_history",
        "app.removeDevice": "remove_device", "app.startCall": "start_call", "app.leaveGroup": "leave_group",
        "app.createGroup": "create_group", "app.addMember": "add_member", "app.removeMember": "remove_member",
        "app.deleteConversation": "delete_conversation", "app.revokeMessage": "revoke_message",
        "app.sendSticker": "send_sticker", "app.sendFile": "send_attachment",
        "app.saveAttachment": "download_attachment", "app.saveAttachmentAs": "download_attachment",
        "app.downloadAttachment": "download_attachment",
        "app.startRecording": "send_voice", "app.stopRecording": "send_voice", "app.playVoice": "decode_voice",
        "app.acceptCall": "accept_call", "app.rejectCall": "reject_call", "app.hangup": "hangup",
        "app.setMute": "set_mute", "app.dismissCall": ""
    })
    // What stays on screen or in the settings object, and needs no core command.
    readonly property var local: ["screen", "ui.theme", "ui.language", "ui.followSystem"]

    function find(name) { return H.find(H.rootOf(window), name) }

    function isControl(o) {
        return o.autoRepeat !== undefined && o.checkable !== undefined && o.pressed !== undefined
            && typeof o.clicked === "function"
    }
    function controls(item, out) {
        if (!item)
            return out
        if (isControl(item))
            out.push(item)
        const kids = item.children
        for (let i = 0; i < kids.length; ++i)
            controls(kids[i], out)
        return out
    }
    function describe(c) {
        return (c.objectName !== "" ? c.objectName : String(c)) + (c.text ? " \"" + c.text + "\"" : "")
    }

    // Every enabled, shown control of the window, the overlay (open popups) included.
    function check(where) {
        waitForRendering(window.contentItem)
        let seen = 0
        for (const c of controls(H.rootOf(window), [])) {
            if (!c.visible || !c.enabled)
                continue
            ++seen
            const command = c.command
            verify(typeof command === "string" && command !== "",
                   where + ": " + describe(c) + " does not say what it asks for")
            if (local.indexOf(command) >= 0)
                continue
            verify(operations.hasOwnProperty(command), where + ": " + describe(c) + " names " + command
                   + ", which is not a known operation of the controller")
        }
        verify(seen > 0, where + ": no control found")
    }

    function init() {
        ui.reset()
        app.reset()
        window = createTemporaryObject(mainComponent, testCase)
        verify(window)
    }

    function test_onboardingPages_data() {
        return ["welcome", "server", "register", "login", "setpw", "unlock", "wiped"].map(p => ({ tag: p, page: p }))
    }
    function test_onboardingPages(data) {
        app.page = data.page
        check(data.page)
        if (data.page === "register") {
            app.generatedPassphrase = "one two three four five six seven eight nine ten eleven twelve"
            check("register, passphrase shown")
        }
    }

    function test_dialogsOfTheOnboarding() {
        app.page = "server"
        mouseClick(find("server.proxy"))
        tryVerify(() => find("proxy.save") !== null && find("proxy.save").visible)
        check("proxy dialog")
        keyClick(Qt.Key_Escape)
        app.probe = { address: "chat.example.org:443", serverId: "srv", fingerprint: "AB", caTrusted: true }
        tryVerify(() => find("servertrust.confirm") !== null && find("servertrust.confirm").visible)
        check("server trust")
        app.probe = {}
        app.page = "unlock"
        mouseClick(find("unlock.resetAccount"))
        check("permanent sign-out from the unlock page")
    }

    function test_mainPage() {
        app.page = "main"
        app.username = "alice"
        app.deviceAlert = "bob added a new device"
        app.convModel.setRows([app.conversation({ conv_id: "bob", title: "bob", last_text: "hi" })])
        check("main page")
        mouseClick(find("main.menu"))
        tryVerify(() => find("main.drawer").opened)
        check("drawer")
        keyClick(Qt.Key_Escape)
        tryVerify(() => find("main.drawer") === null || !find("main.drawer").opened)
        mouseClick(find("main.conv.bob"), 40, 30, Qt.RightButton)
        check("conversation menu")
        keyClick(Qt.Key_Escape)
        window.confirmQuit()
        check("quit dialog")
        keyClick(Qt.Key_Escape)
        app.subPage = "newchat"
        app.newchatSuggestions = [{ username: "carol" }]
        check("new chat sheet")
    }

    function test_chat_data() {
        return [{ tag: "direct", kind: "direct" }, { tag: "group with a call", kind: "group" }]
    }
    function test_chat(data) {
        app.page = "main"
        app.username = "alice"
        app.connected = true
        app.currentKind = data.kind
        app.currentGroupCall = data.kind === "group"
        app.currentTitle = "bob"
        app.currentConvId = "bob"
        app.msgModel.setRows([
            app.message({ msg_id: "m1", sender: "bob", text: "hello" }),
            app.message({ msg_id: "m7", sender: "bob", kind: "sticker", sticker_id: "s01", sticker_emoji: "\u{1F44B}" }),
            app.message({ msg_id: "m4", sender: "bob", kind: "file", file_name: "a.pdf", size: 1000 }),
            app.message({ msg_id: "m5", sender: "bob", kind: "file", file_name: "b.pdf", size: 1000, downloaded: true }),
            app.message({ msg_id: "m6", sender: "bob", kind: "voice", downloaded: true, duration_ms: 3000, waveform: [1, 2, 3] }),
            app.message({ msg_id: "m3", sender: "bob", kind: "image", downloaded: true, img_width: 64, img_height: 48, has_thumb: true }),
            app.message({ msg_id: "m2", sender: "alice", mine: true, text: "hi" })
        ])
        tryVerify(() => find("chat.msg.m2") !== null)
        check("chat")

        // The call button (or the join entry of a group with a call) asks the core to call.
        const call = find(data.kind === "group" ? "call.join" : "chat.call")
        verify(call.enabled)
        compare(call.command, "app.startCall")

        // A click dismisses the button's tooltip until the pointer leaves, so that it never stays over the
        // menu that the click opened.
        const more = find("chat.more")
        mouseClick(more)
        verify(more.tipDismissed)
        keyClick(Qt.Key_Escape)
        mouseClick(find("chat.more"))
        waitForRendering(window.contentItem)
        check("chat menu")
        keyClick(Qt.Key_Escape)
        mouseClick(find("chat.emoji"))
        tryVerify(() => find("chat.emoji.0") !== null)
        check("emoji panel")
        mouseClick(find("chat.emoji"))
        mouseClick(find("chat.msg.m2"), 5, 5, Qt.RightButton)
        tryVerify(() => find("chat.copy") !== null && find("chat.copy").visible)
        check("menu of an own message")
        keyClick(Qt.Key_Escape)
        mouseClick(find("chat.open.m3"))
        check("image viewer")
        keyClick(Qt.Key_Escape)
        app.recording = true
        check("recording")
    }

    function test_callBar_data() {
        return [{ tag: "ringing", state: "ringing" }, { tag: "connecting", state: "connecting" },
                { tag: "active", state: "active" }, { tag: "ended", state: "ended" }]
    }
    function test_callBar(data) {
        app.page = "main"
        app.username = "alice"
        app.connected = true
        app.callState = data.state
        app.callLive = data.state === "connecting" || data.state === "active"
        app.callCaller = "bob"
        app.callReason = data.state === "ended" ? "hangup" : ""
        app.callParticipants.setRows([{ username: "alice" }, { username: "bob" }])
        tryVerify(() => find("call.state") !== null)
        check("call bar " + data.state)
    }
}
