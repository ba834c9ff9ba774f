import QtQuick
import QtTest
import Quorl
import "helpers.js" as H

// The automation contract: every object name of every screen of the main road exists while its screen is
// shown (dialogs and menus included, also while closed).
TestCase {
    id: testCase
    name: "ObjectNames"
    when: windowShown

    Component { id: mainComponent; Main {} }

    property var window: null

    function has(name) {
        return H.find(H.rootOf(window), name) !== null || findChild(window, name) !== null
    }

    function init() {
        ui.reset()
        app.reset()
        window = createTemporaryObject(mainComponent, testCase)
    }

    readonly property var windowNames: ["quit.dialog", "quit.cancel", "quit.confirm", "resetaccount.dialog",
        "resetaccount.cancel", "resetaccount.confirm", "resetaccount.username"]
    readonly property var proxyNames: ["proxy.dialog", "proxy.enabled", "proxy.host", "proxy.port", "proxy.username",
        "proxy.password", "proxy.clearPassword", "proxy.error", "proxy.cancel", "proxy.save"]

    function test_names_data() {
        return [
            { tag: "welcome", page: "welcome", names: ["welcome.server", "welcome.changeServer", "welcome.register",
                "welcome.login", "welcome.error"] },
            { tag: "login", page: "login", names: ["login.username", "login.passphrase", "login.submit", "login.back", "login.error"] },
            { tag: "setpw", page: "setpw", names: ["setpw.password", "setpw.confirm", "setpw.submit", "setpw.back", "setpw.error"] },
            { tag: "unlock", page: "unlock", names: ["unlock.password", "unlock.submit", "unlock.error", "unlock.remaining",
                "unlock.searchIndex", "unlock.resetAccount", "unlock.proxy", "unlock.quit"].concat(proxyNames) },
            { tag: "wiped", page: "wiped", names: ["wiped.notice", "wiped.relogin"] },
            { tag: "register", page: "register", names: ["register.username", "register.usernameStatus",
                "register.entropyPad", "register.entropyProgress", "register.passphrase", "register.confirmSaved",
                "register.submit", "register.back", "register.error"] },
            { tag: "server", page: "server", names: ["server.address", "server.proxy", "server.test", "server.error",
                "server.connect", "server.back", "servertrust.dialog", "servertrust.url", "servertrust.serverId",
                "servertrust.fingerprint", "servertrust.caTrusted", "servertrust.cancel", "servertrust.confirm",
                "conntest.dialog", "conntest.address", "conntest.running", "conntest.websocket", "conntest.mediaUdp",
                "conntest.mediaTcp", "conntest.retry", "conntest.close"].concat(proxyNames) },
            { tag: "main", page: "main", names: ["main.connection", "main.syncStatus", "main.menu", "main.search",
                "main.deviceAlert", "main.deviceAlertText", "main.deviceAlertClose", "main.error", "main.newChat",
                "main.toast", "main.convList", "main.convDelete", "main.conv.alice", "main.convTyping.alice",
                "main.convTime.alice", "deleteconv.dialog", "deleteconv.cancel", "deleteconv.confirm", "main.drawer", "main.profile",
                "drawer.newChat", "main.newGroup", "main.devices", "main.settings", "drawer.theme.blue",
                "drawer.theme.purple", "drawer.theme.gray", "drawer.theme.dark", "main.lock", "drawer.resetAccount",
                "main.quit"] },
            { tag: "chat", page: "main", conv: true, names: ["chat.title", "chat.presence", "chat.typing",
                "chat.fingerprint", "chat.search", "call.join", "chat.call", "chat.infoToggle", "chat.more",
                "chat.searchInput", "chat.searchClose", "chat.msgList", "chat.searchResults", "chat.inactive",
                "chat.error", "chat.input", "chat.copy", "chat.copyImage", "chat.revoke", "revoke.dialog",
                "revoke.cancel", "revoke.confirm", "leave.dialog", "leave.cancel", "leave.confirm", "chat.attach",
                "chat.emoji", "chat.send", "chat.mic", "chat.recording", "chat.voiceCancel", "chat.voiceSend",
                "chat.emojiPanel", "chat.msg.m1", "chat.play.v1", "chat.download.f1", "chat.open.i1", "viewer.image"] },
            { tag: "settings", page: "main", subPage: "settings", names: ["settings.back", "security.open",
                "settings.avatar", "settings.avatarRemove", "settings.followSystem", "settings.lang.zh",
                "settings.lang.en", "settings.readReceipts", "settings.presence", "settings.serverUrl",
                "settings.serverId", "settings.serverFingerprint", "settings.testConnection", "settings.proxySummary",
                "settings.proxy", "settings.oldPassword", "settings.newPassword", "settings.confirmPassword",
                "settings.savePassword", "settings.error", "settings.saved", "avatarCrop.dialog", "avatarCrop.area",
                "avatarCrop.zoomOut", "avatarCrop.zoom", "avatarCrop.zoomIn", "avatarCrop.cancel",
                "avatarCrop.confirm"].concat(proxyNames) },
            { tag: "call bar", page: "main", callState: "ringing", names: ["call.incoming", "call.caller",
                "call.accept", "call.reject", "call.state", "call.reason", "call.participants", "call.mute", "call.hangup",
                "call.close", "call.error", "call.debugTones"] },
            { tag: "new chat", page: "main", subPage: "newchat", suggestions: true, names: ["newchat.username",
                "newchat.suggestions", "newchat.suggestion.alice", "newchat.cancel", "newchat.submit", "newchat.error"] }
        ]
    }

    function test_names(data) {
        app.page = data.page
        if (data.page === "main") {
            app.convModel.setRows([app.conversation({ conv_id: "alice", title: "alice" })])
            app.msgModel.setRows([app.message({ msg_id: "m1", sender: "alice", text: "hi" }),
                                  app.message({ msg_id: "v1", sender: "alice", kind: "voice" }),
                                  app.message({ msg_id: "f1", sender: "alice", kind: "file", file_name: "a.pdf" }),
                                  app.message({ msg_id: "i1", sender: "alice", kind: "image" })])
        }
        if (data.conv) {
            app.currentConvId = "alice"
            app.currentTitle = "alice"
        }
        if (data.subPage)
            app.subPage = data.subPage
        if (data.callState)
            app.callState = data.callState
        if (data.suggestions)
            app.newchatSuggestions = [{ username: "alice" }]
        waitForRendering(window.contentItem)
        for (const name of data.names.concat(windowNames))
            tryVerify(() => has(name), 1000, name)
    }

    // The emoji panel's cells exist once it is open: all 32 emoji, and the 16 stickers on their tab.
    function test_emojiCells() {
        app.page = "main"
        app.currentConvId = "alice"
        waitForRendering(window.contentItem)
        H.find(H.rootOf(window), "chat.emoji").clicked()
        for (let i = 0; i < 32; ++i)
            tryVerify(() => has("chat.emoji." + i), 1000, "chat.emoji." + i)
        verify(has("chat.emojiTab"))
        H.find(H.rootOf(window), "chat.stickerTab").clicked()
        for (let i = 1; i <= 16; ++i) {
            const id = "s" + (i < 10 ? "0" : "") + i
            tryVerify(() => has("chat.sticker." + id), 1000, id)
        }
    }
}
