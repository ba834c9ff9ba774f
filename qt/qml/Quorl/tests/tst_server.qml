import QtQuick
import QtQuick.Controls
import QtTest
import Quorl
import "helpers.js" as H

// The server page with its trust, proxy and connection-test dialogs.
TestCase {
    id: testCase
    name: "Server"
    when: windowShown
    visible: true
    width: 800
    height: 640

    Component { id: serverComponent; ServerPage { width: 800; height: 640 } }
    Component { id: proxyComponent; ProxyDialog {} }

    readonly property var probe: ({ url: "wss://203.0.113.5:8443/ws", address: "203.0.113.5:8443", serverId: "srv-1",
                                     fingerprint: "9F86 D081 884C 7D65", caTrusted: false })

    function init() {
        ui.reset()
        app.reset()
    }

    function find(name) { return H.find(H.rootOf(testCase.Window.window), name) }

    function test_prefill() {
        let page = createTemporaryObject(serverComponent, testCase)
        compare(find("server.address").text, "127.0.0.1:18443")
        page.destroy()
        wait(0)
        app.testBuild = false
        page = createTemporaryObject(serverComponent, testCase)
        compare(find("server.address").text, "127.0.0.1:8443")
        find("server.address").text = "typed.example:1"
        app.serverAddress = "confirmed.example:443"
        app.serverChanged()
        compare(find("server.address").text, "confirmed.example:443")
    }

    function test_connectAndEnter() {
        createTemporaryObject(serverComponent, testCase)
        const field = find("server.address")
        field.text = "  203.0.113.5:8443 "
        find("server.connect").clicked()
        app.busy = true
        verify(!find("server.connect").enabled)
        mouseClick(field)
        keyClick(Qt.Key_Return)
        compare(app.callsOf("probeServer"), [["  203.0.113.5:8443 "], ["  203.0.113.5:8443 "]])
        verify(find("server.proxy").enabled)
        verify(find("server.test").enabled)
        verify(find("server.back").enabled)
        find("server.back").clicked()
        compare(app.callsOf("goWelcome").length, 1)
    }

    function test_trustDialogFollowsProbe() {
        createTemporaryObject(serverComponent, testCase)
        app.probe = testCase.probe
        tryVerify(() => find("servertrust.dialog") && find("servertrust.dialog").visible)
        const content = find("servertrust.dialog")
        compare(find("servertrust.url").text, "203.0.113.5:8443")
        compare(find("servertrust.serverId").text, "srv-1")
        compare(find("servertrust.fingerprint").text, "9F86 D081 884C 7D65")
        const trusted = find("servertrust.caTrusted")
        compare(trusted.trusted, false)
        verify(Qt.colorEqual(trusted.color, Theme.danger))
        verify(find("servertrust.confirm").enabled)
        app.probe = Object.assign({}, testCase.probe, { caTrusted: true })
        compare(trusted.trusted, true)
        verify(Qt.colorEqual(trusted.color, Theme.ok))
        // A press outside does not close it.
        mouseClick(testCase, 5, 5)
        verify(content.visible)
        // Confirming sends the confirmation before the probe is forgotten.
        find("servertrust.confirm").clicked()
        compare(app.calls.filter(c => c[0] === "confirmServer" || c[0] === "cancelProbe").map(c => c[0])[0], "confirmServer")
        tryVerify(() => app.callsOf("cancelProbe").length === 1)
        tryVerify(() => !content.visible)
    }

    function test_trustDialogCancelForgetsProbe() {
        createTemporaryObject(serverComponent, testCase)
        app.probe = testCase.probe
        tryVerify(() => find("servertrust.dialog") && find("servertrust.dialog").visible)
        const content = find("servertrust.dialog")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !content.visible)
        tryVerify(() => app.callsOf("cancelProbe").length === 1)
        compare(Object.keys(app.probe).length, 0)
        compare(app.callsOf("confirmServer").length, 0)
    }

    function test_connectionTest() {
        createTemporaryObject(serverComponent, testCase)
        find("server.address").text = "  "
        find("server.test").clicked()
        compare(app.callsOf("testConnectivity").length, 0)
        find("server.address").text = "203.0.113.5:8443"
        find("server.test").clicked()
        compare(app.callsOf("testConnectivity"), [["203.0.113.5:8443"]])
        app.connTest = { running: true, address: "203.0.113.5:8443" }
        tryVerify(() => find("conntest.dialog") && find("conntest.dialog").visible)
        const rows = ["conntest.websocket", "conntest.mediaUdp", "conntest.mediaTcp"].map(find)
        for (const r of rows)
            compare(r.status, "running")
        verify(find("conntest.running").visible)
        verify(!find("conntest.retry").enabled)
        compare(find("conntest.address").text, "203.0.113.5:8443")
        app.connTest = { running: false, address: "203.0.113.5:8443", viaProxy: true,
                         websocket: { status: "ok", endpoint: "203.0.113.5:8443", latencyMs: 0, detail: "ignored" },
                         mediaUdp: { status: "failed", endpoint: "203.0.113.5:3478", latencyMs: 0, detail: "timeout" },
                         mediaTcp: { status: "not_offered", endpoint: "", latencyMs: 0, detail: "" } }
        compare(rows[0].status, "ok")
        compare(rows[0].detail, "")
        compare(rows[1].status, "failed")
        compare(rows[1].detail, "timeout")
        compare(rows[2].status, "not_offered")
        compare(find("conntest.address").text, "203.0.113.5:8443 (via proxy)")
        verify(!find("conntest.running").visible)
        find("conntest.retry").clicked()
        compare(app.callsOf("testConnectivity").length, 2)
        // A test that failed as a whole: only the messaging row has a status.
        app.connTest = { running: false, address: "203.0.113.5:8443", websocket: { status: "failed", detail: "network error" } }
        compare(rows[0].status, "failed")
        compare(rows[1].status, "")
        compare(rows[2].status, "")
    }

    function openProxy(props) {
        for (const k in props)
            app[k] = props[k]
        const d = createTemporaryObject(proxyComponent, testCase)
        d.open()
        tryVerify(() => d.opened)
        return d
    }

    // Save's password argument and keep flag for each way the person treats the password field.
    function test_proxyPasswordRule_data() {
        return [
            { tag: "none stored, untouched", stored: false, act: "", sent: ["", false] },
            { tag: "none stored, typed", stored: false, act: "type", sent: ["pw", false] },
            { tag: "stored, untouched", stored: true, act: "", sent: ["", true] },
            { tag: "stored, typed", stored: true, act: "type", sent: ["pw", false] },
            { tag: "stored, typed and erased", stored: true, act: "type-erase", sent: ["", false] },
            { tag: "stored, cleared", stored: true, act: "clear", sent: ["", false] },
            { tag: "stored, cleared and typed", stored: true, act: "clear-type", sent: ["pw", false] }
        ]
    }
    function test_proxyPasswordRule(data) {
        const d = openProxy({ proxyEnabled: true, proxyHost: "proxy.local", proxyPort: 1080, proxyUsername: "me", proxyPasswordSet: data.stored })
        const field = find("proxy.password")
        const clear = find("proxy.clearPassword")
        compare(clear.visible, data.stored)
        compare(field.placeholderText, data.stored ? "Saved (leave empty to keep)" : "Password (optional)")
        if (data.act.indexOf("clear") === 0) {
            clear.clicked()
            verify(!clear.visible)
        }
        if (data.act.indexOf("type") >= 0) {
            mouseClick(field)
            keyClick(Qt.Key_P)
            keyClick(Qt.Key_W)
            verify(!clear.visible)
        }
        if (data.act === "type-erase") {
            keyClick(Qt.Key_Backspace)
            keyClick(Qt.Key_Backspace)
            compare(field.placeholderText, "Password (optional)")
        }
        find("proxy.save").clicked()
        compare(app.callsOf("saveProxy"), [[true, "proxy.local", 1080, "me", data.sent[0], data.sent[1]]])
    }

    function test_proxyFillSaveAndClose() {
        const d = openProxy({ proxyEnabled: false, proxyHost: "h", proxyPort: 0, proxyUsername: "" })
        compare(app.callsOf("setProxyDialogOpen"), [[true]])
        compare(find("proxy.port").text, "")
        verify(!find("proxy.enabled").checked)
        mouseClick(find("proxy.port"))
        keyClick(Qt.Key_X)
        keyClick(Qt.Key_8)
        compare(find("proxy.port").text, "8")
        find("proxy.host").text = "  edited "
        find("proxy.save").clicked()
        compare(app.callsOf("saveProxy")[0].slice(0, 3), [false, "  edited ", 8])
        app.busy = true
        verify(!find("proxy.save").enabled)
        app.proxyError = "invalid argument: proxy port"
        verify(find("proxy.error").visible)
        verify(d.opened)
        find("proxy.password").text = "typed"
        app.proxySaved()
        tryVerify(() => !d.visible)
        compare(app.callsOf("setProxyDialogOpen"), [[true], [false]])
        compare(find("proxy.password"), null)
        // The next opening shows the stored settings again.
        d.open()
        tryVerify(() => d.opened)
        compare(find("proxy.host").text, "h")
        compare(find("proxy.password").text, "")
    }

    function test_proxyCancelSendsNothing() {
        const d = openProxy({ proxyEnabled: true, proxyHost: "h", proxyPort: 9050 })
        compare(find("proxy.port").text, "9050")
        find("proxy.host").text = "other"
        find("proxy.cancel").clicked()
        tryVerify(() => !d.visible)
        compare(app.callsOf("saveProxy").length, 0)
    }
}
