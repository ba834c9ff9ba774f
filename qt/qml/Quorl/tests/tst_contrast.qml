import QtQuick
import QtQuick.Controls
import QtTest
import Quorl
import "helpers.js" as H

// Controls stay visible in every palette: the colours that the style really draws are read from the controls
// and measured against what lies behind them, as WCAG contrast ratios (at least 3:1 for the parts of a
// control), and message bubbles, own and incoming, keep a visible colour difference from the chat wallpaper.
TestCase {
    id: testCase
    name: "Contrast"
    when: windowShown
    visible: true
    width: 800
    height: 640

    Component { id: registerComponent; RegisterPage { width: 800; height: 640 } }
    Component { id: setpwComponent; SetPasswordPage { width: 800; height: 640 } }

    function find(name) { return H.find(testCase, name) }

    function init() {
        ui.reset()
        app.reset()
    }

    // WCAG 2 relative luminance and contrast ratio.
    function luminance(c) {
        const lin = v => v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4)
        return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b)
    }
    function contrast(a, b) {
        const la = luminance(Qt.color(a))
        const lb = luminance(Qt.color(b))
        return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
    }
    // The CIE 1976 colour difference: a bubble may be as light as the wallpaper as long as its hue differs.
    function lab(color) {
        const c = Qt.color(color)
        const lin = v => v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4)
        const r = lin(c.r), g = lin(c.g), b = lin(c.b)
        const x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047
        const y = 0.2126 * r + 0.7152 * g + 0.0722 * b
        const z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883
        const f = t => t > 0.008856 ? Math.cbrt(t) : 7.787 * t + 16 / 116
        return [116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))]
    }
    function difference(a, b) {
        const p = lab(a), q = lab(b)
        return Math.sqrt(Math.pow(p[0] - q[0], 2) + Math.pow(p[1] - q[1], 2) + Math.pow(p[2] - q[2], 2))
    }

    function test_controls_data() {
        return ["blue", "purple", "gray", "dark"].map(p => ({ tag: p, palette: p }))
    }
    function test_controls(data) {
        ui.theme = data.palette
        const register = createTemporaryObject(registerComponent, testCase)
        const pad = find("register.entropyPad")
        const bar = find("register.entropyProgress")
        app.entropyCount = 20
        const fill = bar.contentItem.color
        verify(contrast(fill, pad.color) >= 3, "entropy bar " + fill + " on " + pad.color + ": "
               + contrast(fill, pad.color).toFixed(2))

        app.generatedPassphrase = "one two three four five six seven eight nine ten eleven twelve"
        const box = find("register.confirmSaved")
        verify(box.visible)
        const border = box.indicator.border.color
        verify(contrast(border, Theme.bg) >= 3, "check box border " + border + ": " + contrast(border, Theme.bg).toFixed(2))
        box.checked = true
        const mark = box.indicator.children[0].color
        verify(contrast(mark, box.indicator.color) >= 3, "check mark " + mark + " on " + box.indicator.color)
        register.destroy()

        app.busy = true
        createTemporaryObject(setpwComponent, testCase)
        const busy = find("setpw.busy")
        verify(busy.visible)
        const ring = busy.contentItem.pen
        verify(contrast(ring, Theme.bg) >= 3, "busy indicator " + ring + ": " + contrast(ring, Theme.bg).toFixed(2))
    }

    function test_bubblesOnWallpaper_data() {
        return ["blue", "purple", "gray", "dark"].map(p => ({ tag: p, palette: p }))
    }
    function test_bubblesOnWallpaper(data) {
        ui.theme = data.palette
        for (const end of [Theme.chatA, Theme.chatB])
            verify(difference(Theme.mine, end) >= 5, "own bubble " + Theme.mine + " on " + end + ": "
                   + difference(Theme.mine, end).toFixed(1))
        verify(difference(Theme.mine, Theme.theirs) >= 5)
        // Incoming bubbles stand out from the wallpaper as clearly, and their text reads on them.
        for (const end of [Theme.chatA, Theme.chatB])
            verify(difference(Theme.theirs, end) >= 6, "incoming bubble " + Theme.theirs + " on " + end + ": "
                   + difference(Theme.theirs, end).toFixed(1))
        verify(contrast(Theme.inkTheirs, Theme.theirs) >= 4.5)
        verify(contrast(Theme.inkMine, Theme.mine) >= 4.5)
    }
}
