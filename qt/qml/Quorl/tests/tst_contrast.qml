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
    Component { id: mainComponent; Main {} }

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

    // The colour behind an item: the nearest filled background or rectangle among it and its ancestors, laid
    // over what lies beneath it where it is translucent.
    function backgroundOf(item) {
        for (let a = item; a; a = a.parent) {
            const fills = []
            if (a.background && a.background !== item && a.background.visible && a.background.color !== undefined)
                fills.push(a.background)
            if (a !== item && a.color !== undefined && a.radius !== undefined && a.font === undefined)
                fills.push(a)
            for (const f of fills) {
                const c = Qt.color(f.color)
                const alpha = c.a * f.opacity
                if (alpha <= 0)
                    continue
                if (alpha >= 1)
                    return c
                const under = Qt.color(backgroundOf(a.parent))
                return Qt.rgba(c.r * alpha + under.r * (1 - alpha), c.g * alpha + under.g * (1 - alpha),
                               c.b * alpha + under.b * (1 - alpha), 1)
            }
        }
        return Qt.color("#ffffff")
    }
    // Every text (4.5:1) and tinted icon (3:1) shown inside `root`, with its contrast on what lies behind it.
    function shownParts(root, out) {
        if (!root.visible || root.opacity === 0)
            return out
        const text = root.font !== undefined && typeof root.text === "string" && root.text.trim() !== ""
                     && root.color !== undefined
        const icon = root.font === undefined && root.color !== undefined && root.source !== undefined
                     && String(root.source) !== ""
        if (text || icon) {
            const bg = backgroundOf(root)
            out.push({ what: (text ? "text \"" + root.text + "\"" : "icon " + String(root.source).split("/").pop())
                             + " " + root.color + " on " + bg,
                       ratio: contrast(root.color, bg), needed: text ? 4.5 : 3 })
        }
        for (let i = 0; i < root.children.length; ++i)
            shownParts(root.children[i], out)
        return out
    }

    // The file dialogs (sending a photo or a file, choosing a profile photo), opened as a person does, read in
    // every palette: the title, the path bar, the rows (the current one included), the filter and the buttons.
    function test_fileDialog_data() {
        const cases = []
        for (const palette of ["blue", "purple", "gray", "dark"]) {
            cases.push({ tag: palette + " send photo", palette: palette, entry: "Photo", folder: "../stickers" })
            cases.push({ tag: palette + " send file", palette: palette, entry: "File", folder: "." })
            cases.push({ tag: palette + " profile photo", palette: palette, settings: true, folder: "../stickers" })
        }
        return cases
    }
    function test_fileDialog(data) {
        ui.theme = data.palette
        const window = createTemporaryObject(mainComponent, testCase)
        const root = H.rootOf(window)
        app.page = "main"
        const opener = data.settings ? "settings.avatar" : "chat.attach"
        if (data.settings) {
            app.subPage = "settings"
        } else {
            app.currentConvId = "alice"
            app.currentTitle = "alice"
            app.currentKind = "direct"
        }
        tryVerify(() => H.find(root, opener) !== null)
        waitForRendering(window.contentItem)
        // Rows to show: the dialogs start in a folder of the sources that holds such files.
        let owner = H.find(root, opener)
        while (owner && !Array.from(owner.data).some(o => o.fileMode !== undefined))
            owner = owner.parent
        for (const o of Array.from(owner.data))
            if (o.fileMode !== undefined)
                o.currentFolder = Qt.resolvedUrl(data.folder)

        mouseClick(H.find(root, opener))
        if (!data.settings) {
            let entry = null
            tryVerify(() => (entry = H.findBy(root, o => o.command === "app.sendFile" && o.text === data.entry
                                                        && o.visible)) !== null)
            mouseClick(entry)
        }
        let list = null
        tryVerify(() => (list = H.findBy(root, o => o.objectName === "fileDialogListView" && o.visible)) !== null)
        tryVerify(() => list.count > 2 && list.currentItem !== null)
        waitForRendering(list)
        verify(list.currentItem.highlighted)

        const parts = shownParts(list.parent, [])
        verify(parts.length > 8, parts.length + " parts")
        // The filter's list, opened, with the pointer over its entry.
        const filter = H.findBy(list.parent, o => o.indicator !== undefined && o.displayText !== undefined)
        mouseClick(filter)
        tryVerify(() => filter.popup.opened && filter.popup.contentItem.count > 0)
        const choice = filter.popup.contentItem.itemAtIndex(0)
        mouseMove(choice)
        tryVerify(() => choice.highlighted)
        shownParts(filter.popup.contentItem.parent, parts)

        const unreadable = parts.filter(p => p.ratio < p.needed).map(p => p.what + ": " + p.ratio.toFixed(2))
        compare(unreadable.join("; "), "")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !filter.popup.visible)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !list.visible)
    }
}
