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

    function test_quotedChinese_data() {
        return [
            ["ServerPage", "Choose server", "选择服务器"], ["RegisterPage", "Create account", "创建账号"],
            ["LoginPage", "Log in", "登录"], ["SetPasswordPage", "Set unlock password", "设置解锁口令"],
            ["UnlockPage", "Enter unlock password", "输入解锁口令"], ["WipedPage", "Local data deleted", "本地数据已删除"],
            ["NewChatPage", "New chat", "新建聊天"], ["ConnTestDialog", "Connection test", "连接测试"],
            ["ProxyDialog", "Proxy", "代理"], ["ServerTrustDialog", "Trust this server?", "信任此服务器？"],
            ["QuitDialog", "Quit %1?", "退出 %1？"], ["ResetAccountDialog", "Sign out of %1 permanently?", "永久退出 %1？"],
            ["LoginPage", "Continue", "继续"], ["LoginPage", "Back", "返回"], ["AppDialog", "OK", "确定"],
            ["AppDialog", "Cancel", "取消"], ["Composer", "Send", "发送"], ["UnlockPage", "Unlock", "解锁"],
            ["MainDrawer", "Lock", "锁定"], ["NewChatPage", "Start chat", "开始聊天"],
            ["ServerTrustDialog", "Trust and continue", "信任并继续"], ["ProxyDialog", "Save", "保存"],
            ["ChatPane", "Join call", "加入通话"], ["MainPage", "Connected", "已连接"],
            ["TypingIndicator", "typing", "正在输入"], ["ChatPane", "online", "在线"],
            ["AppController", "wrong password", "口令错误"], ["AppController", "network error", "网络错误"],
            ["AppController", "please wait", "请稍候"], ["ChatPane", "Leave “%1”?", "退出“%1”？"]
        ].map(r => ({ tag: r[0] + ": " + r[1], ctx: r[0], src: r[1], zh: r[2] }))
    }
    function test_quotedChinese(data) {
        ui.language = "zh"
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
