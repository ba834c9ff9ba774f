import QtQuick
import QtTest
import Quorl
import "helpers.js" as H

// The two catalogues: count texts in both languages, the quoted Chinese texts, the live switch, and the
// language pills.
TestCase {
    id: testCase
    name: "Language"
    when: windowShown
    visible: true
    width: 400
    height: 200

    Component { id: mainComponent; Main {} }
    Component { id: switchComponent; LanguageSwitch {} }

    function init() {
        ui.reset()
        app.reset()
    }
    function cleanup() {
        ui.language = "en"
    }

    function test_countTexts_data() {
        return [
            { tag: "en 1", lang: "en", ctx: "ChatPane", src: "%n member(s)", n: 1, out: "1 member" },
            { tag: "en 0", lang: "en", ctx: "ChatPane", src: "%n member(s)", n: 0, out: "0 members" },
            { tag: "en 2", lang: "en", ctx: "ChatPane", src: "%n member(s)", n: 2, out: "2 members" },
            { tag: "en results", lang: "en", ctx: "ChatPane", src: "%n result(s)", n: 1, out: "1 result" },
            { tag: "zh 1", lang: "zh", ctx: "ChatPane", src: "%n member(s)", n: 1, out: "1 位成员" },
            { tag: "zh 12", lang: "zh", ctx: "ChatPane", src: "%n member(s)", n: 12, out: "12 位成员" },
            { tag: "zh results", lang: "zh", ctx: "ChatPane", src: "%n result(s)", n: 0, out: "0 条结果" }

        ]
    }
    function test_countTexts(data) {
        ui.language = data.lang
        compare(testSupport.translate(data.ctx, data.src, data.n), data.out)
    }

    // The telling rows of the Chinese catalogue, every one: context, English source, Chinese. A text with a
    // count is rendered for 3 (English has its own forms for those, above).
    function test_quotedChinese_data() {
        return [
            // Page and dialog titles
            ["ServerPage", "Choose server", "选择服务器"], ["RegisterPage", "Create account", "创建账号"],
            ["LoginPage", "Log in", "登录"], ["SetPasswordPage", "Set unlock password", "设置解锁口令"],
            ["UnlockPage", "Enter unlock password", "输入解锁口令"], ["WipedPage", "Local data deleted", "本地数据已删除"],
            ["NewChatPage", "New chat", "新建聊天"], ["NewGroupPage", "New group", "新建群组"],
            ["DevicesPage", "Devices", "设备"], ["SettingsPage", "Settings", "设置"],
            ["SecurityDialog", "Security and history transfer", "安全与历史迁移"],
            ["AvatarCropDialog", "Edit photo", "编辑头像"], ["ConnTestDialog", "Connection test", "连接测试"],
            ["ProxyDialog", "Proxy", "代理"], ["ServerTrustDialog", "Trust this server?", "信任此服务器？"],
            ["InfoPanel", "Group info", "群组信息"], ["InfoPanel", "User info", "用户信息"],
            ["QuitDialog", "Quit %1?", "退出 %1？"], ["ResetAccountDialog", "Sign out of %1 permanently?", "永久退出 %1？"],
            // Main actions
            ["LoginPage", "Continue", "继续"], ["LoginPage", "Back", "返回"], ["AppDialog", "OK", "确定"],
            ["AppDialog", "Cancel", "取消"], ["Composer", "Send", "发送"], ["UnlockPage", "Unlock", "解锁"],
            ["MainDrawer", "Lock", "锁定"], ["NewChatPage", "Start chat", "开始聊天"], ["NewGroupPage", "Create", "创建"],
            ["ServerTrustDialog", "Trust and continue", "信任并继续"], ["ProxyDialog", "Save", "保存"],
            ["SettingsPage", "Change unlock password", "修改解锁口令"], ["AvatarCropDialog", "Set photo", "设为头像"],
            ["ChatPane", "Join call", "加入通话"], ["CallOverlay", "Accept", "接听"], ["CallOverlay", "Decline", "拒绝"],
            ["CallOverlay", "Mute", "静音"], ["CallOverlay", "Unmute", "取消静音"], ["CallOverlay", "Hang up", "挂断"],
            ["CallOverlay", "Close", "关闭"],
            // Call states and status lines
            ["CallOverlay", "Incoming call from", "来电："], ["CallOverlay", "Incoming group call from", "群通话来电："],
            ["CallOverlay", "Ringing", "响铃中"], ["CallOverlay", "Connecting…", "正在连接…"],
            ["CallOverlay", "In call", "通话中"], ["CallOverlay", "Call ended", "通话已结束"], ["CallOverlay", "Call", "通话"],
            ["CallOverlay", "Group call", "群通话"], ["MainPage", "Connected", "已连接"],
            ["TypingIndicator", "typing", "正在输入"], ["ChatPane", "online", "在线"],
            ["SettingsPage", "Use Midnight when the system is in dark mode", "系统为深色模式时使用“午夜暗黑”"],
            ["SettingsPage", "verified by system CA", "由系统 CA 验证"], ["SettingsPage", "Not used", "未使用"],
            ["UnlockPage", "Preparing search: %1%", "正在准备搜索：%1%"],
            // Plural texts
            ["AppController", "Wrong password, %n attempt(s) left", "口令错误，还剩 %n 次机会"],
            ["ChatPane", "%n member(s)", "%n 位成员"], ["InfoPanel", "%n member(s)", "%n 位成员"],
            ["ChatPane", "%n result(s)", "%n 条结果"], ["InfoPanel", "Add %n member(s)", "添加 %n 位成员"],
            // Fatal window
            ["FatalWindow", "%1 cannot start", "%1 无法启动"], ["FatalWindow", "Quit", "退出"],
            // Controller messages
            ["AppController", "wrong password", "口令错误"], ["AppController", "network error", "网络错误"],
            ["AppController", "please wait", "请稍候"], ["AppController", "Please wait", "请稍候"],
            ["AppController", "error %1", "错误 %1"], ["AppController", "Unlock password updated", "解锁口令已更新"],
            ["AppController", "Saved", "已保存"], ["AppController", "Verified", "已验证"],
            ["AppController", "Not verified", "未验证"],
            // Quotation marks become corner quotes
            ["ChatPane", "Leave “%1”?", "退出“%1”？"],
            // A message of the core that the catalogue knows is said in the person's language
            ["AppController", "invalid argument: at most 50 members", "参数无效：群组最多 50 位成员"],
            ["AppController", "unauthorized call participant ignored", "已忽略未经授权的通话参与者"]
        ].map(r => ({ tag: r[0] + ": " + r[1], ctx: r[0], src: r[1], zh: r[2] }))
    }
    function test_quotedChinese(data) {
        const counted = data.src.indexOf("%n") >= 0
        ui.language = "zh"
        if (counted) {
            compare(testSupport.translate(data.ctx, data.src, 3), data.zh.replace("%n", "3"))
            return
        }
        compare(testSupport.translate(data.ctx, data.src), data.zh)
        ui.language = "en"
        compare(testSupport.translate(data.ctx, data.src), data.src)
    }

    function test_liveSwitchWithDialogOpen() {
        const window = createTemporaryObject(mainComponent, testCase)
        window.confirmQuit()
        tryVerify(() => H.find(H.rootOf(window), "quit.dialog") !== null)
        const content = H.find(H.rootOf(window), "quit.dialog")
        compare(content.children[0].text, "Quit tessik?")
        compare(H.find(content, "quit.cancel").text, "Cancel")
        ui.language = "zh"
        compare(content.children[0].text, "退出 tessik？")
        compare(H.find(content, "quit.cancel").text, "取消")
        compare(H.find(content, "quit.confirm").text, "退出")
        ui.language = "en"
        compare(content.children[0].text, "Quit tessik?")
    }

    function test_languagePills() {
        const row = createTemporaryObject(switchComponent, testCase)
        const zh = row.children[0]
        const en = row.children[1]
        compare(zh.contentItem.text, "中文")
        compare(en.contentItem.text, "English")
        verify(en.current)
        verify(Qt.colorEqual(en.background.color, Theme.soft))
        zh.clicked()
        compare(ui.language, "zh")
        verify(zh.current)
        compare(zh.contentItem.text, "中文")
        compare(en.contentItem.text, "English")
    }
}
