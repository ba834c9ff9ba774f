import QtQuick
import QuorlTest

// Stands in for the controller `app`: every member the screens use, writable by the tests, and every
// operation recorded (name and arguments) instead of acted on.
QtObject {
    id: fake

    // Pages, account and status
    property string page: "welcome"
    property string subPage: ""
    property string username: ""
    property bool busy: false
    property bool connected: false
    property string syncStatus: ""
    property bool insecureStore: false
    property string deviceAlert: ""
    property string mainError: ""
    property string toast: ""
    property bool testBuild: true

    // Onboarding
    property string welcomeError: ""
    property string generatedPassphrase: ""
    property int entropyCount: 0
    readonly property int entropyTarget: 40
    property bool usernameAvailable: false
    property bool usernameChecking: false
    property string usernameError: ""
    property string registerError: ""
    property string loginUsername: ""
    property string loginError: ""
    property string setpwError: ""
    property string unlockError: ""
    property int unlockRemaining: -1
    property int searchIndexPercent: -1

    // Server and proxy
    property bool serverConfigured: false
    property string serverUrl: ""
    property string serverAddress: ""
    property string serverId: ""
    property string serverFingerprint: ""
    property bool proxyEnabled: false
    property string proxyHost: ""
    property int proxyPort: 0
    property string proxyUsername: ""
    property bool proxyPasswordSet: false
    property string serverError: ""
    property string proxyError: ""
    property var probe: ({})
    property var connTest: ({})
    signal serverChanged()
    signal proxySaved()

    // Conversations, messages and sheets
    property string currentConvId: ""
    property string currentTitle: ""
    property string currentKind: "direct"
    property bool currentGroupActive: true
    property bool currentIsCreator: false
    property real currentAvatarVersion: 0
    property string currentPresence: ""
    property bool currentGroupCall: false
    property var typingConvs: []
    property var fingerprints: ({})
    property string chatError: ""
    property bool searching: false
    property var newchatSuggestions: []
    property string newchatError: ""
    property string newgroupError: ""
    property string devicesError: ""
    property real myAvatarVersion: 0
    property int avatarRevision: 0
    property bool recording: false
    property int recordMs: 0
    property string playingId: ""
    property var avatarVersions: ({})
    signal sendFailed(string convId, string text)

    // Settings
    property bool readReceipts: true
    property bool presenceVisible: true
    property string settingsError: ""
    property string settingsSaved: ""
    signal settingsChanged()

    // Security
    property string securityInfo: ""
    property bool requireVerified: false
    property string securityMessage: ""
    property bool securityConfirmed: false
    signal securityChanged()

    // Calls
    property string callState: ""
    property bool callLive: false
    property string callCaller: ""
    property bool callGroup: false
    property bool callMuted: false
    property string callReason: ""
    property string callError: ""

    readonly property var convRoles: ["conv_id", "title", "kind", "last_text", "last_ts", "unread", "last_kind",
        "last_mine", "last_status", "last_sender", "avatar_version"]
    readonly property var msgRoles: ["msg_id", "sender", "text", "sent_ts", "mine", "undecryptable", "kind",
        "status", "file_name", "caption", "downloaded", "failed", "sticker_id", "sticker_emoji", "duration_ms",
        "waveform", "img_width", "img_height", "size", "progress", "has_thumb", "day"]
    readonly property RowsModel convModel: RowsModel { roles: fake.convRoles }
    readonly property RowsModel msgModel: RowsModel { roles: fake.msgRoles }
    readonly property RowsModel searchModel: RowsModel { roles: fake.msgRoles }
    readonly property RowsModel memberModel: RowsModel { roles: ["username", "removable"] }
    readonly property RowsModel deviceModel: RowsModel { roles: ["device_id", "current"] }
    readonly property RowsModel callParticipants: RowsModel { roles: ["username"] }

    // Calls made by the screens: [name, arg, ...] in order.
    property var calls: []

    function record(name, args) {
        const entry = [name]
        for (let i = 0; i < args.length; ++i)
            entry.push(args[i])
        calls = calls.concat([entry])
    }
    // The calls of one operation, each as its list of arguments.
    function callsOf(name) {
        return calls.filter(c => c[0] === name).map(c => c.slice(1))
    }
    function clearCalls() { calls = [] }

    function avatarVersion(username) {
        if (username === fake.username)
            return myAvatarVersion
        const v = avatarVersions[username]
        return v === undefined ? 0 : v
    }

    // A full message row with the defaults of a plain text message.
    function message(fields) {
        const row = {
            "msg_id": "", "sender": "", "text": "", "sent_ts": 0, "mine": false, "undecryptable": false,
            "kind": "text", "status": "", "file_name": "", "caption": "", "downloaded": false, "failed": false,
            "sticker_id": "", "sticker_emoji": "", "duration_ms": 0, "waveform": [], "img_width": 0,
            "img_height": 0, "size": 0, "progress": -1, "has_thumb": false, "day": "2024-01-01"
        }
        for (const k in fields)
            row[k] = fields[k]
        return row
    }
    // A full conversation row with the defaults of a direct conversation.
    function conversation(fields) {
        const row = {
            "conv_id": "", "title": "", "kind": "direct", "last_text": "", "last_ts": 0, "unread": 0,
            "last_kind": "text", "last_mine": false, "last_status": "", "last_sender": "", "avatar_version": 0
        }
        for (const k in fields)
            row[k] = fields[k]
        return row
    }

    function dismissDeviceAlert() { record("dismissDeviceAlert", arguments) }
    function goRegister() { record("goRegister", arguments) }
    function goLogin() { record("goLogin", arguments) }
    function goWelcome() { record("goWelcome", arguments) }
    function goServer(then) { record("goServer", arguments) }
    function checkUsername(name) { record("checkUsername", arguments) }
    function submitRegister(name, confirmSaved) { record("submitRegister", arguments) }
    function submitLogin(name, passphrase) { record("submitLogin", arguments) }
    function submitPassword(password, confirm) { record("submitPassword", arguments) }
    function unlock(password) { record("unlock", arguments) }
    function lock() { record("lock", arguments) }
    function relogin() { record("relogin", arguments) }
    function addEntropyKey(key, text) { record("addEntropyKey", arguments) }
    function resetAccount() { record("resetAccount", arguments) }
    function quitApp() { record("quitApp", arguments) }
    function openConversation(convId) { record("openConversation", arguments) }
    function showNewChat() { record("showNewChat", arguments) }
    function showNewGroup() { record("showNewGroup", arguments) }
    function showDevices() { record("showDevices", arguments) }
    function showSettings() { record("showSettings", arguments) }
    function closeSubPage() { record("closeSubPage", arguments) }
    function searchUsers(query) { record("searchUsers", arguments) }
    function startDirect(name) { record("startDirect", arguments) }
    function sendText(text) { record("sendText", arguments) }
    function composerEdited(text) { record("composerEdited", arguments) }
    function sendSticker(id, emoji) { record("sendSticker", arguments) }
    function sendFile(url, asImage) { record("sendFile", arguments) }
    function startRecording() { record("startRecording", arguments) }
    function stopRecording(send) { record("stopRecording", arguments) }
    function downloadAttachment(msgId) { record("downloadAttachment", arguments) }
    function saveAttachment(msgId, url) { record("saveAttachment", arguments) }
    function saveAttachmentAs(msgId, fileName) { record("saveAttachmentAs", arguments) }
    function playVoice(msgId) { record("playVoice", arguments) }
    function searchMessages(query) { record("searchMessages", arguments) }
    function clearSearch() { record("clearSearch", arguments) }
    function copyText(text) { record("copyText", arguments) }
    function copyImage(msgId) { record("copyImage", arguments) }
    function revokeMessage(msgId) { record("revokeMessage", arguments) }
    function leaveGroup() { record("leaveGroup", arguments) }
    function createGroup(name, membersCsv) { record("createGroup", arguments) }
    function addMember(username) { record("addMember", arguments) }
    function removeMember(username) { record("removeMember", arguments) }
    function startCall() { record("startCall", arguments) }
    function acceptCall() { record("acceptCall", arguments) }
    function rejectCall() { record("rejectCall", arguments) }
    function hangup() { record("hangup", arguments) }
    function setMute(muted) { record("setMute", arguments) }
    function dismissCall() { record("dismissCall", arguments) }
    function deleteConversation(convId) { record("deleteConversation", arguments) }
    function probeServer(address) { record("probeServer", arguments) }
    function confirmServer() { record("confirmServer", arguments) }
    function cancelProbe() {
        record("cancelProbe", arguments)
        if (Object.keys(probe).length > 0)
            probe = {}
    }
    function checkServerAddress(address) {
        record("checkServerAddress", arguments)
        return address.trim() !== ""
    }
    function saveProxy(enabled, host, port, user, password, keepPassword) { record("saveProxy", arguments) }
    function setProxyDialogOpen(open) { record("setProxyDialogOpen", arguments) }
    function testConnectivity(address) { record("testConnectivity", arguments) }
    function refreshServer() { record("refreshServer", arguments) }
    function getSecurity(username) { record("getSecurity", arguments) }
    function verifyIdentity(username, code) { record("verifyIdentity", arguments) }
    function setRequireVerified(on) { record("setRequireVerified", arguments) }
    function approveHistory(deviceId, code) { record("approveHistory", arguments) }
    function removeDevice(deviceId, passphrase) { record("removeDevice", arguments) }
    function setReadReceipts(on) { record("setReadReceipts", arguments) }
    function setPresenceVisible(on) { record("setPresenceVisible", arguments) }
    function changeUnlockPassword(oldPw, newPw, confirm) { record("changeUnlockPassword", arguments) }
    function removeAvatar() { record("removeAvatar", arguments) }
    function setAvatarCropped(url, x, y, w, h) { record("setAvatarCropped", arguments) }
    // Sample pictures of the tests come as data URLs and pass unchanged.
    function localFileUrl(path) { return path.startsWith("data:") ? path : "file://" + path }

    // Back to a fresh start between tests.
    function reset() {
        page = "welcome"; subPage = ""; username = ""; busy = false; connected = false; syncStatus = ""
        insecureStore = false; deviceAlert = ""; mainError = ""; toast = ""; testBuild = true
        welcomeError = ""; generatedPassphrase = ""; entropyCount = 0; usernameAvailable = false
        usernameChecking = false; usernameError = ""; registerError = ""; loginUsername = ""; loginError = ""
        setpwError = ""; unlockError = ""; unlockRemaining = -1; searchIndexPercent = -1
        serverConfigured = false; serverUrl = ""; serverAddress = ""; serverId = ""; serverFingerprint = ""
        proxyEnabled = false; proxyHost = ""; proxyPort = 0; proxyUsername = ""; proxyPasswordSet = false
        serverError = ""; proxyError = ""; probe = {}; connTest = {}
        currentConvId = ""; currentTitle = ""; currentKind = "direct"; currentGroupActive = true
        currentIsCreator = false; currentAvatarVersion = 0; currentPresence = ""; currentGroupCall = false
        typingConvs = []; fingerprints = {}; chatError = ""; searching = false; newchatSuggestions = []
        newchatError = ""; newgroupError = ""; devicesError = ""; myAvatarVersion = 0; avatarRevision = 0
        recording = false; recordMs = 0; playingId = ""; avatarVersions = {}; callState = ""; callLive = false
        callCaller = ""; callGroup = false; callMuted = false; callReason = ""; callError = ""
        readReceipts = true; presenceVisible = true; settingsError = ""; settingsSaved = ""
        securityInfo = ""; requireVerified = false; securityMessage = ""; securityConfirmed = false
        convModel.clear(); msgModel.clear(); searchModel.clear(); memberModel.clear(); deviceModel.clear()
        callParticipants.clear()
        calls = []
    }
}
