import QtQuick
import Quorl
import "helpers.js" as H

// Walks through the scenes of the screens, in each palette and language, and saves one picture of the
// window per scene.
Item {
    id: shots

    property var window: null
    property var queue: []
    property int done: 0

    function find(name) { return H.find(H.rootOf(window), name) }
    function click(name) {
        const item = find(name)
        if (item)
            item.clicked()
        else
            console.warn("shots: no item", name)
    }

    readonly property real now: Date.now()
    readonly property real day: 86400000
    function dayKey(ms) {
        const d = new Date(ms)
        return d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0")
    }

    function conversations() {
        return [
            app.conversation({ conv_id: "alice", title: "alice", last_text: "See you tomorrow at the station!", last_ts: now - 600000, last_mine: true, last_status: "read" }),
            app.conversation({ conv_id: "g-0a1b2c3d4e5f60718293a4b5c6d7e8f9", title: "Weekend hiking", kind: "group", last_text: "I'll bring the map", last_ts: now - 3600000, last_sender: "carol", unread: 3 }),
            app.conversation({ conv_id: "bob", title: "bob", last_text: "", last_kind: "image", last_ts: now - day - 1000, unread: 1200 }),
            app.conversation({ conv_id: "g-1f2e3d4c5b6a79880796a5b4c3d2e1f0", title: "\u{1F469}\u200D\u{1F4BB} Devs", kind: "group", last_text: "Shipped \u{1F680} \u{1F1E9}\u{1F1EA}", last_ts: now - 2 * day, last_sender: "carol" }),
            app.conversation({ conv_id: "dmitri_k", title: "dmitri_k", last_text: "quarterly-figures-for-the-board-meeting-2026-final.xlsx", last_kind: "file", last_ts: now - 3 * day, last_mine: true, last_status: "sent" }),
            app.conversation({ conv_id: "erin", title: "erin", last_text: "\u{1F44D}", last_kind: "sticker", last_ts: now - 40 * day }),
            app.conversation({ conv_id: "frank", title: "frank", last_text: "<b>not bold</b> & <img src=x>", last_ts: now - 400 * day, last_mine: true, last_status: "sending" })
        ]
    }

    function fillConversations() {
        app.convModel.setRows(conversations())
        app.typingConvs = ["bob"]
    }

    function messages() {
        const t0 = now - day - 3600000
        return [
            app.message({ msg_id: "m1", sender: "alice", text: "\u2615 coffee tomorrow?", sent_ts: t0, day: dayKey(t0) }),
            app.message({ msg_id: "m2", sender: "me", mine: true, status: "read", text: "Yes, of course. The train leaves at 9:40, so let's meet at the station entrance at a quarter past nine.", sent_ts: t0 + 60000, day: dayKey(t0) }),
            app.message({ msg_id: "m3", sender: "alice", undecryptable: true, sent_ts: now - 1800000, day: dayKey(now) }),
            app.message({ msg_id: "m4", sender: "alice", text: "<b>markup</b> stays literal: <a href='x'>link</a>", sent_ts: now - 1200000, day: dayKey(now) }),
            app.message({ msg_id: "m5", sender: "me", mine: true, status: "sent", text: "See you tomorrow at the station!", sent_ts: now - 600000, day: dayKey(now) }),
            app.message({ msg_id: "m6", sender: "me", mine: true, status: "sending", text: "I \u2764\uFE0F you \u{1F600}\u{1F389}", sent_ts: now - 60000, day: dayKey(now) })
        ]
    }

    function fillMessages() { app.msgModel.setRows(messages()) }

    function openChat() {
        app.page = "main"
        app.username = "me"
        app.connected = true
        app.syncStatus = "synced"
        fillConversations()
        fillMessages()
        app.currentConvId = "alice"
        app.currentTitle = "alice"
        app.currentKind = "direct"
        app.currentPresence = "online"
        app.fingerprints = { "alice": "3F2A 9C1B 77D0 E4A5" }
    }

    // A small 2:1 picture for the crop dialog.
    readonly property string wideSample: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAACgAAAAUCAIAAABwJOjsAAAAJElEQVR4nGM4kWI0IIhh1OJRi0ctHrV41OJRi0ctHrV45FgMALrARf25Vm8yAAAAAElFTkSuQmCC"

    readonly property var scenes: [
        { name: "01-welcome", run: () => { app.page = "welcome" } },
        { name: "02-welcome-server", run: () => { app.serverConfigured = true; app.serverAddress = "chat.example.org:8443"; app.welcomeError = "network error"; app.page = "welcome" } },
        { name: "03-server", run: () => { app.page = "server"; app.serverError = "server address required" } },
        { name: "04-server-trust", run: () => {
            app.page = "server"
            app.probe = { url: "wss://203.0.113.5:8443/ws", address: "203.0.113.5:8443", serverId: "tessik-test-1",
                          fingerprint: "9F86 D081 884C 7D65 9A2F EAA0 C55A D015 A3BF 4F1B 2B0B 822C D15D 6C15 B0F0 0A08", caTrusted: false }
        } },
        { name: "05-server-conntest", run: () => {
            app.page = "server"
            find("server.address").text = "203.0.113.5:8443"
            click("server.test")
            app.connTest = { running: false, address: "203.0.113.5:8443", viaProxy: true,
                             websocket: { status: "ok", endpoint: "203.0.113.5:8443", latencyMs: 42, detail: "" },
                             mediaUdp: { status: "failed", endpoint: "203.0.113.5:3478", latencyMs: 0, detail: "timeout after 3 s" },
                             mediaTcp: { status: "not_offered", endpoint: "", latencyMs: 0, detail: "" } }
        } },
        { name: "06-server-proxy", run: () => {
            app.proxyEnabled = true; app.proxyHost = "127.0.0.1"; app.proxyPort = 1080; app.proxyUsername = "me"; app.proxyPasswordSet = true
            app.page = "server"
            click("server.proxy")
        } },
        { name: "07-register-entropy", run: () => { app.page = "register"; app.entropyCount = 17 } },
        { name: "08-register-ready", run: () => {
            app.generatedPassphrase = "abandon ability able about above absent absorb abstract absurd abuse access accident"
            app.page = "register"
            find("register.username").text = "alice"
            app.usernameAvailable = true
        } },
        { name: "09-login", run: () => { app.loginUsername = "alice"; app.loginError = "wrong passphrase"; app.page = "login" } },
        { name: "10-setpw", run: () => { app.busy = true; app.setpwError = "password must be at least 8 characters"; app.page = "setpw" } },
        { name: "11-unlock", run: () => { app.username = "alice"; app.unlockError = "wrong password"; app.unlockRemaining = 2; app.page = "unlock" } },
        { name: "12-wiped", run: () => { app.page = "wiped" } },
        { name: "13-main-empty", run: () => { app.page = "main"; app.insecureStore = true; app.syncStatus = "syncing 3/10" } },
        { name: "14-main-list", run: () => {
            app.page = "main"; app.connected = true; app.syncStatus = "synced"; fillConversations()
            app.deviceAlert = "A new device (0123456789abcdef0123456789abcdef) was added to your account. If this was not you, your identity passphrase is compromised: remove the device under Devices and reset your account. Device code: 1234 5678"
            app.mainError = "this device was removed from the account"
            app.toast = "Copied"
        } },
        { name: "15-chat", run: () => { openChat() } },
        { name: "16-chat-group", run: () => {
            openChat()
            app.currentConvId = "g-0a1b2c3d4e5f60718293a4b5c6d7e8f9"; app.currentTitle = "Weekend hiking"; app.currentKind = "group"
            app.memberModel.setRows([{ username: "me", removable: false }, { username: "carol", removable: false }, { username: "dmitri_k", removable: false }])
            app.msgModel.setRows([
                app.message({ msg_id: "g1", sender: "carol", text: "Who is coming on Saturday?", sent_ts: now - 7200000, day: dayKey(now) }),
                app.message({ msg_id: "g2", sender: "dmitri_k", text: "Me! I'll bring the map", sent_ts: now - 3600000, day: dayKey(now) }),
                app.message({ msg_id: "g3", sender: "me", mine: true, status: "sent", text: "Count me in", sent_ts: now - 1800000, day: dayKey(now) })
            ])
            app.currentGroupCall = true
            app.chatError = "network error"
        } },
        { name: "17-chat-search", run: () => {
            openChat()
            click("chat.search")
            find("chat.searchInput").text = "station"
            app.searching = true
            app.searchModel.setRows([app.message({ msg_id: "m2", sender: "me", text: "Yes, of course. The train leaves at 9:40, so let's meet at the station entrance.", sent_ts: now - day }),
                                     app.message({ msg_id: "m5", sender: "me", text: "See you tomorrow at the station!", sent_ts: now - 600000 })])
        } },
        { name: "18-chat-emoji", run: () => { openChat(); click("chat.emoji") } },
        { name: "19-drawer", run: () => { app.page = "main"; app.username = "alice"; app.connected = true; fillConversations(); click("main.menu") } },
        { name: "20-newchat", run: () => {
            app.page = "main"; fillConversations(); app.subPage = "newchat"
            find("newchat.username").text = "Al"
            app.newchatSuggestions = [{ username: "alice" }, { username: "alfred" }, { username: "sal" }]
            app.newchatError = "user not found"
        } },
        { name: "21-chat-menu", run: () => { openChat(); find("chat.more").clicked() } },
        { name: "22-quit", run: () => { app.page = "main"; fillConversations(); window.confirmQuit() } },
        { name: "23-reset-account", run: () => { app.page = "unlock"; app.username = "alice"; window.confirmResetAccount() } },
        { name: "24-delete-chat", run: () => {
            app.page = "main"; app.username = "alice"; app.connected = true; fillConversations()
            find("main.convList").deleteRequested("alice", "alice", false)
        } },
        { name: "25-fatal", fatal: true, run: () => {
            testSupport.setFatalMessage(testSupport.translate("FatalWindow",
                "tessik is already running with this data directory. Close the other window and retry."))
        } },
        { name: "26-settings", run: () => {
            app.page = "main"; app.username = "alice"; app.connected = true; fillConversations()
            app.myAvatarVersion = 0; app.readReceipts = true; app.presenceVisible = false
            app.serverAddress = "chat.example.org:8443"; app.serverId = "example-1"
            app.serverFingerprint = "3F2A 9C1B 77D0 E4A5 0B61 C2D8 19AF 5E34"
            app.proxyEnabled = true; app.proxyHost = "10.0.0.1"; app.proxyPort = 1080
            app.settingsError = "The new passwords do not match"
            app.subPage = "settings"
        } },
        { name: "27-avatar-crop", run: () => {
            app.page = "main"; app.username = "alice"; fillConversations(); app.subPage = "settings"
            const picker = find("settings.testAvatarPath").parent
            picker.path = wideSample
            picker.choose()
        } },
        { name: "28-chat-presence-recently", run: () => { openChat(); app.currentPresence = "recently" } },
        { name: "29-chat-typing-ticks", run: () => {
            openChat()
            app.typingConvs = ["alice", "bob"]
            const t = now - 900000
            app.msgModel.setRows([
                app.message({ msg_id: "k1", sender: "alice", text: "How far along are you?", sent_ts: t, day: dayKey(t) }),
                app.message({ msg_id: "k2", sender: "me", mine: true, status: "read", text: "Read", sent_ts: t + 60000, day: dayKey(t) }),
                app.message({ msg_id: "k3", sender: "me", mine: true, status: "sent", text: "Sent", sent_ts: t + 120000, day: dayKey(t) }),
                app.message({ msg_id: "k4", sender: "me", mine: true, status: "sending", text: "Sending", sent_ts: t + 180000, day: dayKey(t) }),
                app.message({ msg_id: "k5", sender: "me", mine: true, status: "failed", text: "Failed", sent_ts: t + 240000, day: dayKey(t) })
            ])
        } },
        { name: "30-chat-message-menu", run: () => { openChat() }, then: () => { find("chat.msg.m5").clicked(null) } },
        { name: "31-chat-revoke", run: () => { openChat() },
          then: () => { find("chat.msg.m5").clicked(null); find("chat.revoke").triggered() } },
        // A revoked message leaves no placeholder: the chat and its row in the list show the message before it.
        { name: "32-chat-revoked", run: () => {
            openChat()
            const kept = messages().filter(m => m.msg_id !== "m5" && m.msg_id !== "m6")
            app.msgModel.setRows(kept)
            const convs = conversations()
            convs[0].last_text = kept[kept.length - 1].text
            convs[0].last_ts = kept[kept.length - 1].sent_ts
            convs[0].last_mine = false
            app.convModel.setRows(convs)
        } },
        { name: "33-devices", run: () => {
            app.page = "main"; app.username = "alice"; fillConversations()
            app.deviceModel.setRows([{ device_id: "3f2a9c1b77d0e4a50b61c2d819af5e34", current: true },
                                     { device_id: "8be01d44c3a95f7260e1b9d2a7c45f08", current: false }])
            app.devicesError = "wrong passphrase"
            app.subPage = "devices"
        } },
        { name: "34-security-unverified", run: () => { securityDialog(false, "") } },
        { name: "35-security-verified", run: () => { securityDialog(true, "Saved") } },
        { name: "36-security-approved", run: () => { securityDialog(true, "History access approved for one hour") } },
        { name: "37-main-history-waiting", run: () => {
            app.page = "main"; app.username = "alice"; app.connected = true; fillConversations()
            app.syncStatus = "waiting for another device"
        } },
        { name: "38-newgroup", run: () => {
            app.page = "main"; fillConversations(); app.subPage = "newgroup"
            find("newgroup.name").text = "Weekend hiking"
            const members = find("newgroup.members")
            members.text = "carol, dmitri_k"
            members.accepted()
            members.text = "al"
            app.newchatSuggestions = [{ username: "alice" }, { username: "alfred" }, { username: "sal" }]
            find("newgroup.suggestion.alice").clicked()
        } },
        { name: "39-info-direct", run: () => { openChat(); click("chat.infoToggle") } },
        { name: "40-info-group-creator", run: () => { openGroupInfo(true) } },
        { name: "41-info-group-member", run: () => { openGroupInfo(false) } },
        { name: "42-chat-images", run: () => { openChatWith(imageRows()) } },
        { name: "43-chat-files-voice", run: () => { openChatWith(fileAndVoiceRows()); app.playingId = "v3" } },
        { name: "44-chat-sticker-pack", run: () => { openChat(); click("chat.emoji"); click("chat.stickerTab") } },
        { name: "45-chat-recording", run: () => { openChat(); app.recording = true; app.recordMs = 65400 } },
        { name: "46-image-viewer", run: () => { openChatWith(imageRows()) }, then: () => { click("chat.open.i3") } },
        { name: "47-chat-stickers", run: () => { openChatWith(stickerRows()) } },
        { name: "48-call-incoming", run: () => { callBar("ringing", {}) } },
        { name: "49-call-incoming-group", run: () => { callBar("ringing", { callGroup: true, callCaller: "dmitri_k" }) } },
        { name: "50-call-connecting", run: () => { callBar("connecting", {}) } },
        { name: "51-call-active-muted", run: () => {
            callBar("active", { callGroup: true, callMuted: true })
            app.callParticipants.setRows([{ username: "me" }, { username: "alice" }, { username: "carol" },
                                          { username: "dmitri_k" }])
        } },
        { name: "52-call-active-error", run: () => { callBar("active", { callError: "no microphone available" }) } },
        { name: "53-call-ended", run: () => { callBar("ended", { callReason: "hangup" }) } },
        { name: "54-call-ended-missed", run: () => { callBar("ended", { callReason: "missed" }); app.currentConvId = "" } },
        { name: "55-settings-conntest", run: () => {
            app.page = "main"; app.username = "alice"; fillConversations(); app.subPage = "settings"
            app.serverConfigured = true; app.serverAddress = "chat.example.org:8443"
            app.serverFingerprint = "9F86 D081 884C 7D65 9A2F EAA0 C55A D015 A3BF 4F1B 2B0B 822C D15D 6C15 B0F0 0A08"
            click("settings.testConnection")
            app.connTest = { running: false, address: "chat.example.org:8443", viaProxy: false,
                             websocket: { status: "ok", endpoint: "chat.example.org:8443", latencyMs: 38, detail: "" },
                             mediaUdp: { status: "ok", endpoint: "198.51.100.7:3478", latencyMs: 41, detail: "" },
                             mediaTcp: { status: "ok", endpoint: "198.51.100.7:3478", latencyMs: 44, detail: "" } }
        } },
        { name: "56-server-conntest-failed", run: () => {
            app.page = "server"
            find("server.address").text = "203.0.113.9:8443"
            click("server.test")
            app.connTest = { running: false, address: "203.0.113.9:8443",
                             websocket: { status: "failed", detail: "network error" } }
        } },
        // The window at its smallest: the info panel lies over the messages, the composer keeps its width.
        { name: "58-info-smallest", run: () => {
            window.width = 720; window.height = 480
            openGroupInfo(true)
            find("chat.addMemberName").text = "al"
            app.newchatSuggestions = [{ username: "alice" }, { username: "alfred" }]
            find("chat.addMemberSuggestion.alice").clicked()
        } },
        // The header in the window at its smallest: the identity code gives way first, then the presence, and
        // nothing runs under the buttons.
        { name: "58-chat-header-smallest", run: () => {
            window.width = 720; window.height = 480
            openChat()
            app.currentPresence = "recently"
            app.fingerprints = { "alice": "3f2a 9c1b 77d0 e4a5" }
        } },
        { name: "57-server-conntest-running", run: () => {
            app.page = "server"
            find("server.address").text = "203.0.113.9:8443"
            click("server.test")
            app.connTest = { running: true, address: "203.0.113.9:8443" }
        } },
        // Texts as the controller makes them in the scene's language.
        { name: "58-unlock-last-attempt", run: () => {
            app.username = "alice"; app.unlockError = testSupport.translate("AppController", "wrong password")
            app.unlockRemaining = 1; app.page = "unlock"
        } },
        // Locked after two wrong current passwords in Settings: no error of the unlock page's own, the warning.
        { name: "58-unlock-after-lock-last-attempt", run: () => {
            app.username = "alice"; app.unlockError = ""; app.unlockRemaining = 1; app.page = "unlock"
        } },
        { name: "61-settings-last-attempt", run: () => {
            app.page = "main"; app.username = "alice"; app.connected = true; fillConversations()
            app.subPage = "settings"
        }, then: () => {
            // The warning arrives as the controller sets it after a wrong current password; the sheet brings it
            // into view itself.
            app.settingsError = testSupport.translate("AppController",
                "Wrong password. One attempt left: one more wrong password erases this device's messages.")
        } },
        // The file dialog for sending a photo, showing the sticker pictures.
        { name: "62-chat-photo-dialog", run: () => { openChat() }, then: () => {
            let owner = find("chat.attach")
            while (owner && !Array.from(owner.data).some(o => o.fileMode !== undefined))
                owner = owner.parent
            const dialog = Array.from(owner.data).find(o => o.fileMode !== undefined)
            dialog.currentFolder = Qt.resolvedUrl("../stickers")
            dialog.open()
        } },
        { name: "59-newgroup-refused", run: () => {
            app.page = "main"; fillConversations(); app.subPage = "newgroup"
            find("newgroup.name").text = "Weekend hiking"
            app.newgroupError = testSupport.translate("AppController", "invalid argument: at most 50 members")
        } },
        { name: "60-call-participant-filtered", run: () => {
            callBar("active", { callGroup: true,
                                callError: testSupport.translate("AppController", "unauthorized call participant ignored") })
            app.callParticipants.setRows([{ username: "me" }, { username: "alice" }, { username: "carol" }])
        } },
        { name: "63-chat-short-texts", run: () => { openChatWith(shortTextRows()) } }
    ]

    // Short texts (one word, a word whose last letter reaches past its advance, a one-line sentence), a long
    // text, Chinese, digits and emoji, from both sides.
    function shortTextRows() {
        const t = now - 900000
        const texts = [["alice", "if"], ["me", "longer"], ["alice", "off"], ["me", "staff"], ["alice", "Ok"],
                       ["me", "Are you coming to the office?"], ["alice", "I'll be there at half past, save me a seat near the stair"],
                       ["me", "\u597D\u7684\uFF0C\u660E\u5929\u89C1"], ["alice", "+49 170 1234567"],
                       ["me", "\u{1F44D}"], ["alice", "see you \u{1F600}\u{1F389}"], ["me", "I \u2764\uFE0F you"],
                       ["alice", "Yes, of course. The train leaves at 9:40, so let's meet at the station entrance at a quarter past nine, beside the stiff old clock tower"]]
        return texts.map(([sender, text], i) => app.message({ msg_id: "t" + i, sender: sender, mine: sender === "me",
                                                              status: sender === "me" ? "read" : "", text: text,
                                                              sent_ts: t + i * 60000, day: dayKey(t) }))
    }

    // Image rows: waiting, failed, downloaded.
    function imageRows() {
        const t = now - 900000
        return [
            app.message({ msg_id: "i1", sender: "alice", kind: "image", has_thumb: true, img_width: 1600, img_height: 800, sent_ts: t, day: dayKey(t) }),
            app.message({ msg_id: "i2", sender: "alice", kind: "image", has_thumb: true, failed: true, img_width: 1600, img_height: 800, sent_ts: t + 1000, day: dayKey(t) }),
            app.message({ msg_id: "i3", sender: "me", mine: true, status: "read", kind: "image", has_thumb: true, downloaded: true, img_width: 2560, img_height: 1280, sent_ts: t + 2000, day: dayKey(t) })
        ]
    }

    // Stickers: one of the pack, and an id outside it, shown as its emoji.
    function stickerRows() {
        const t = now - 900000
        return [
            app.message({ msg_id: "s1", sender: "alice", kind: "sticker", sticker_id: "s05", sticker_emoji: "\u{1F44D}", sent_ts: t + 3000, day: dayKey(t) }),
            app.message({ msg_id: "s2", sender: "me", mine: true, status: "sent", kind: "sticker", sticker_id: "s99", sticker_emoji: "\u{1F389}", sent_ts: t + 4000, day: dayKey(t) })
        ]
    }

    // File rows in every transfer state and voice notes (not downloaded, downloaded, playing).
    function fileAndVoiceRows() {
        const t = now - 900000
        const wave = []
        for (let i = 0; i < 64; ++i)
            wave.push(Math.round(127 + 120 * Math.sin(i / 4) * Math.sin(i / 17)))
        return [
            app.message({ msg_id: "f1", sender: "alice", kind: "file", file_name: "holiday-plans.pdf", size: 482133, sent_ts: t, day: dayKey(t) }),
            app.message({ msg_id: "f2", sender: "alice", kind: "file", file_name: "a-very-long-file-name-of-the-trip-budget-for-everyone.xlsx", size: 2097152, progress: 0.456, sent_ts: t + 1000, day: dayKey(t) }),
            app.message({ msg_id: "f3", sender: "alice", kind: "file", file_name: "old-scan.tiff", size: 20971520, failed: true, sent_ts: t + 2000, day: dayKey(t) }),
            app.message({ msg_id: "f4", sender: "me", mine: true, status: "read", kind: "file", file_name: "tickets.zip", size: 1536, downloaded: true, sent_ts: t + 3000, day: dayKey(t) }),
            app.message({ msg_id: "v1", sender: "alice", kind: "voice", duration_ms: 7000, waveform: wave.slice(0, 40), sent_ts: t + 4000, day: dayKey(t) }),
            app.message({ msg_id: "v2", sender: "alice", kind: "voice", duration_ms: 59500, waveform: wave, downloaded: true, sent_ts: t + 5000, day: dayKey(t) }),
            app.message({ msg_id: "v3", sender: "me", mine: true, status: "sent", kind: "voice", duration_ms: 65000, waveform: wave.slice(10, 50), downloaded: true, sent_ts: t + 6000, day: dayKey(t) })
        ]
    }

    function openChatWith(rows) {
        openChat()
        app.msgModel.setRows(rows)
    }

    // The call bar over a chat with alice, in the given state.
    function callBar(state, fields) {
        openChat()
        app.callState = state
        app.callLive = state === "connecting" || state === "active"
        app.callCaller = "alice"
        app.callParticipants.setRows([{ username: "me" }, { username: "alice" }])
        for (const k in fields)
            app[k] = fields[k]
    }

    // The security dialog over the settings sheet, with bob's codes loaded.
    function securityDialog(verified, message) {
        app.page = "main"; app.username = "alice"; fillConversations(); app.subPage = "settings"
        click("security.open")
        app.securityInfo = "My identity code:\n" + "e1901211d30c5db65827c7c401dd274b836f98373c59ac06829a5a46fdb1dc82"
            + "\nThis device: 3f2a9c1b77d0e4a50b61c2d819af5e34\nDevice code:\n"
            + "2947ccf3239ded5f0148d6aac9ee6173661e76aa7e9fe30292483ab0c45dcde2\nbob:\n"
            + "983d1eef8024ee79dd7e9513d187b75b0609700bf5b576d8671076e62716142b\n" + (verified ? "Verified" : "Not verified")
        app.requireVerified = verified
        app.securityMessage = message
        app.securityConfirmed = message !== ""
        // With an outcome, the dialog is scrolled to its end, where the outcome line is.
        if (message !== "") {
            // Once the dialog has laid itself out, before the picture is taken.
            const later = Qt.createQmlObject("import QtQuick; Timer { interval: 200; running: true }", shots)
            later.triggered.connect(() => {
                const view = find("security.dialog").contentItem
                view.contentY = Math.max(0, view.contentHeight - view.height)
                later.destroy()
            })
        }
    }

    function openGroupInfo(creator) {
        openChat()
        app.username = "me"
        app.currentConvId = "g-0a1b2c3d4e5f60718293a4b5c6d7e8f9"; app.currentTitle = "Weekend hiking"; app.currentKind = "group"
        app.currentIsCreator = creator
        app.memberModel.setRows([{ username: "me", removable: false }, { username: "carol", removable: creator },
                                 { username: "dmitri_k", removable: creator }])
        app.fingerprints = { "me": "1A2B 3C4D 5E6F 7081", "carol": "3F2A 9C1B 77D0 E4A5" }
        click("chat.infoToggle")
    }

    Component { id: mainComponent; Main {} }
    Component { id: fatalComponent; FatalWindow {} }

    Component.onCompleted: {
        const q = []
        for (const palette of shotPalettes)
            for (const language of ["zh", "en"])
                for (const scene of scenes)
                    q.push({ palette: palette, language: language, scene: scene })
        queue = q
        step.start()
    }

    Timer {
        id: step
        interval: 10
        property int phase: 0
        property var current: null
        onTriggered: {
            if (phase === 0) {
                if (shots.done >= shots.queue.length) {
                    console.log("shots: wrote", shots.done, "pictures to", shotDir)
                    Qt.quit()
                    return
                }
                current = shots.queue[shots.done]
                if (shots.window)
                    shots.window.destroy()
                app.reset()
                app.testBuild = true
                ui.theme = current.palette
                ui.language = current.language
                shots.window = (current.scene.fatal ? fatalComponent : mainComponent).createObject(null)
                phase = 1
                interval = 50
                restart()
            } else if (phase === 1) {
                current.scene.run()
                phase = current.scene.then ? 3 : 2
                interval = 400
                restart()
            } else if (phase === 3) {
                // What a person does once the scene is on screen.
                current.scene.then()
                phase = 2
                interval = 400
                restart()
            } else {
                const file = shotDir + "/" + current.scene.name + "-" + current.palette + "-" + current.language + ".png"
                if (!testSupport.grabWindow(shots.window.contentItem, file))
                    console.warn("shots: cannot write", file)
                shots.done += 1
                phase = 0
                interval = 10
                restart()
            }
        }
    }
}
