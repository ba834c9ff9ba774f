import QtQuick
import QtQuick.Controls
import QtTest
import Quorl
import "helpers.js" as H

// The common controls: button colours by kind and state, the dialog's geometry and confirmation order,
// the icon set and icon button, the switch knob, the avatar, the ticks and the typing pill.
TestCase {
    id: testCase
    name: "Controls"
    when: windowShown
    visible: true
    width: 600
    height: 400

    Component { id: buttonComponent; AppButton { text: "Label" } }
    Component { id: iconButtonComponent; IconButton { iconName: "search" } }
    Component { id: iconComponent; Icon {} }
    Component { id: avatarComponent; Avatar {} }
    Component { id: ticksComponent; StatusTicks {} }
    Component { id: typingComponent; TypingIndicator {} }
    Component { id: switchComponent; SettingSwitch { width: 300; text: "Option" } }
    Component {
        id: dialogWindowComponent
        Window {
            property alias dialog: dialog
            width: 500
            height: 400
            visible: true
            AppDialog {
                id: dialog
                title: "Title"
                cancelName: "test.cancel"
                confirmName: "test.confirm"
                contentObjectName: "test.dialog"
                property bool openAtConfirm: true
                onConfirmed: openAtConfirm = dialog.opened
            }
        }
    }

    function init() {
        ui.reset()
        app.reset()
    }

    function sameColor(a, b) { return Qt.colorEqual(a, b) }

    function test_buttonColoursAtRest_data() {
        return [
            { tag: "primary", kind: "primary", fill: "#3390ec", ink: "#ffffff" },
            { tag: "danger", kind: "danger", fill: "#e2434b", ink: "#ffffff" },
            { tag: "soft", kind: "soft", fill: "#e6f1fd", ink: "#3390ec" },
            { tag: "flat", kind: "flat", fill: "transparent", ink: "#3390ec" },
            { tag: "unknown", kind: "odd", fill: "transparent", ink: "#3390ec" }
        ]
    }
    function test_buttonColoursAtRest(data) {
        const b = createTemporaryObject(buttonComponent, testCase, { kind: data.kind })
        verify(sameColor(b.fill, data.fill))
        verify(sameColor(b.ink, data.ink))
        verify(sameColor(b.backgroundColor, data.fill))
        verify(sameColor(b.labelColor, data.ink))
    }

    function test_disabledButtons_data() {
        return [
            { tag: "primary faded", kind: "primary", gray: false, bg: Qt.rgba(0x33 / 255, 0x90 / 255, 0xec / 255, 0.45), label: Qt.rgba(1, 1, 1, 0.6) },
            { tag: "flat faded", kind: "flat", gray: false, bg: "transparent", label: Qt.rgba(0x33 / 255, 0x90 / 255, 0xec / 255, 0.6) },
            { tag: "primary grey", kind: "primary", gray: true, bg: "#e3e6ec", label: "#7a8394" },
            { tag: "danger grey", kind: "danger", gray: true, bg: "#e3e6ec", label: "#7a8394" }
        ]
    }
    function test_disabledButtons(data) {
        const b = createTemporaryObject(buttonComponent, testCase, { kind: data.kind, grayWhenDisabled: data.gray, enabled: false })
        verify(sameColor(b.backgroundColor, data.bg), String(b.backgroundColor))
        verify(sameColor(b.labelColor, data.label), String(b.labelColor))
        b.enabled = true
        verify(sameColor(b.backgroundColor, b.fill))
        verify(sameColor(b.labelColor, b.ink))
    }

    function test_hoverAndPress_data() {
        return [
            { tag: "primary light", kind: "primary", theme: "blue", hover: Qt.lighter("#3390ec", 1.06), press: Qt.darker("#3390ec", 1.12), hoverInk: "#ffffff" },
            { tag: "primary dark", kind: "primary", theme: "dark", hover: Qt.lighter("#5eb5f7", 1.15), press: Qt.darker("#5eb5f7", 1.12), hoverInk: "#0e1621" },
            { tag: "flat", kind: "flat", theme: "blue", hover: "#f1f3f6", press: "transparent", hoverInk: "#171c26" },
            { tag: "unknown", kind: "odd", theme: "blue", hover: "transparent", press: "transparent", hoverInk: "#3390ec" }
        ]
    }
    function test_hoverAndPress(data) {
        ui.theme = data.theme
        const b = createTemporaryObject(buttonComponent, testCase, { kind: data.kind, x: 10, y: 10, width: 120 })
        waitForRendering(b)
        mouseMove(b, 20, 20)
        tryVerify(() => b.hovered)
        verify(sameColor(b.backgroundColor, data.hover), String(b.backgroundColor))
        verify(sameColor(b.labelColor, data.hoverInk), String(b.labelColor))
        mousePress(b, 20, 20)
        verify(sameColor(b.backgroundColor, data.press), String(b.backgroundColor))
        mouseRelease(b, 20, 20)
        mouseMove(testCase, 590, 390)
    }

    function test_dialogGeometryAndConfirmation() {
        const w = createTemporaryObject(dialogWindowComponent, testCase)
        const d = w.dialog
        d.open()
        tryVerify(() => d.opened)
        compare(d.width, 380)
        w.width = 400
        tryCompare(d, "width", 352)
        const content = H.find(H.rootOf(w), "test.dialog")
        verify(content)
        // An empty message and no extra items take no space.
        compare(content.children[1].visible, false)
        compare(content.children[2].visible, false)
        const confirm = H.find(content, "test.confirm")
        d.confirmEnabled = false
        verify(!confirm.enabled)
        d.confirmEnabled = true
        compare(confirm.text, "OK")
        confirm.clicked()
        compare(d.openAtConfirm, false)
        tryVerify(() => !d.visible)
    }

    function test_iconsAndButtons() {
        compare(Icons.circle(12, 12, 9), "M3 12 a9 9 0 1 0 18 0 a9 9 0 1 0 -18 0 ")
        compare(Icons.circle(10.5, 10.5, 6.5), "M4 10.5 a6.5 6.5 0 1 0 13 0 a6.5 6.5 0 1 0 -13 0 ")
        const names = ["menu", "search", "phone", "panel", "more", "smile", "send", "attach", "mic", "lock", "quit",
                       "gear", "user", "group", "device", "close", "back", "pencil", "leave", "key", "shield", "check",
                       "checkA", "checkB", "clock", "download", "play", "pause", "file", "trash", "plus", "minus"]
        for (const n of names)
            verify(typeof Icons.paths[n] === "string" && Icons.paths[n] !== "", n)

        const unnamed = createTemporaryObject(iconComponent, testCase, { name: "no such icon", size: 30 })
        compare(unnamed.implicitWidth, 30)
        compare(unnamed.implicitHeight, 30)

        const big = createTemporaryObject(iconButtonComponent, testCase)
        compare(big.implicitWidth, 38)
        compare(big.contentItem.children[0].size, 22)
        const small = createTemporaryObject(iconButtonComponent, testCase, { size: 32 })
        compare(small.contentItem.children[0].size, 19)

        verify(sameColor(big.iconColor, Theme.muted))
        big.checkable = true
        big.checked = true
        verify(sameColor(big.iconColor, Theme.primary))
        big.checked = false
        verify(sameColor(big.iconColor, Theme.muted))

        const fixed = createTemporaryObject(iconButtonComponent, testCase, { iconColor: "#ffffff", x: 50, y: 50 })
        waitForRendering(fixed)
        mouseMove(fixed, 10, 10)
        tryVerify(() => fixed.hovered)
        verify(sameColor(fixed.iconColor, "#ffffff"))
        mouseMove(testCase, 590, 390)
    }

    function test_switchKnob() {
        const s = createTemporaryObject(switchComponent, testCase)
        const knob = s.indicator.children[0]
        compare(knob.x, 2)
        s.checked = true
        compare(knob.x, 20)
        verify(sameColor(s.indicator.color, Theme.primary))
    }

    function test_avatar_data() {
        return [
            { tag: "picture", props: { name: "alice", username: "alice", version: 7, size: 40 }, source: "image://media/avatar/alice/7", initial: "A", radius: 20 },
            { tag: "no version", props: { name: "alice", username: "alice", version: 0 }, source: "", initial: "A", radius: 24 },
            { tag: "no username", props: { name: "bob", username: "", version: 3 }, source: "", initial: "B", radius: 24 },
            { tag: "group", props: { name: "team", username: "team", version: 5, group: true, size: 50 }, source: "", initial: "T", radius: 14 },
            { tag: "empty name", props: { name: "" }, source: "", initial: "?", radius: 24 },
            { tag: "digit", props: { name: "9lives" }, source: "", initial: "9", radius: 24 },
            { tag: "chinese", props: { name: "\u4e2d\u6587" }, source: "", initial: "\u4e2d", radius: 24 },
            { tag: "emoji", props: { name: "\u{1F600} club" }, source: "", initial: "\u{1F600}", radius: 24 },
            { tag: "joined emoji", props: { name: "\u{1F469}\u200D\u{1F4BB} devs" }, source: "", initial: "\u{1F469}\u200D\u{1F4BB}", radius: 24 },
            { tag: "flag", props: { name: "\u{1F1E9}\u{1F1EA} trip" }, source: "", initial: "\u{1F1E9}\u{1F1EA}", radius: 24 },
            { tag: "odd username", props: { name: "x", username: "a/b c", version: 2 }, source: "image://media/avatar/a%2Fb%20c/2", initial: "X", radius: 24 }
        ]
    }
    function test_avatar(data) {
        const a = createTemporaryObject(avatarComponent, testCase, data.props)
        compare(a.source, data.source)
        const fallback = a.children[0]
        // What shows, whether plain or set in the colour emoji font.
        compare(fallback.children[0].text.replace(/<[^>]*>/g, ""), data.initial)
        fuzzyCompare(fallback.radius, data.radius, 0.01)
        verify(fallback.visible)
        if (data.source !== "" && data.props.username === "alice")
            tryVerify(() => !fallback.visible && a.children[1].visible)
    }

    // A failed picture request leaves the fallback in place.
    function test_avatarFallbackOnFailure() {
        const a = createTemporaryObject(avatarComponent, testCase, { name: "m", username: "missing", version: 1 })
        tryCompare(a.children[1], "status", Image.Error)
        verify(a.children[0].visible)
        verify(!a.children[1].visible)
    }

    function test_ticks_data() {
        return [
            { tag: "sending", status: "sending", clock: true, pair: false },
            { tag: "empty", status: "", clock: true, pair: false },
            { tag: "unknown", status: "delivered", clock: true, pair: false },
            { tag: "sent", status: "sent", clock: false, pair: true, secondOpacity: 0 },
            { tag: "read", status: "read", clock: false, pair: true, secondOpacity: 1 }
        ]
    }
    function test_ticks(data) {
        const t = createTemporaryObject(ticksComponent, testCase, { status: data.status, size: 20 })
        const clock = t.children[0]
        const pair = t.children[1]
        compare(clock.visible, data.clock)
        compare(pair.visible, data.pair)
        if (data.pair) {
            compare(pair.children[1].opacity, data.secondOpacity)
            compare(pair.children[1].x, data.secondOpacity === 1 ? 0 : -0.22 * 20)
            verify(sameColor(pair.children[0].color, data.status === "read" ? Theme.readTick : Theme.muted))
        }
    }

    function test_typingPill() {
        const p = createTemporaryObject(typingComponent, testCase)
        verify(!p.visible)
        p.active = true
        verify(p.visible)
        compare(p.opacity, 1)
        verify(p.implicitHeight >= 18)
        p.active = false
        verify(!p.visible)
        const big = createTemporaryObject(typingComponent, testCase, { active: true, pixelSize: 20 })
        verify(big.implicitHeight > 18)
    }
}
