import QtQuick
import QtTest
import Quorl

// The palettes, the mode tokens and the per-name avatar colours of Theme.
TestCase {
    name: "Theme"

    function init() {
        ui.reset()
    }

    function test_paletteSelection_data() {
        return [
            { tag: "blue", theme: "blue", follow: false, system: false, name: "blue", dark: false, primary: "#3390ec" },
            { tag: "dark chosen", theme: "dark", follow: false, system: false, name: "dark", dark: true, primary: "#5eb5f7" },
            { tag: "follow, system light", theme: "dark", follow: true, system: false, name: "dark", dark: true, primary: "#5eb5f7" },
            { tag: "follow, system light, purple", theme: "purple", follow: true, system: false, name: "purple", dark: false, primary: "#8257e6" },
            { tag: "follow, system dark, purple", theme: "purple", follow: true, system: true, name: "dark", dark: true, primary: "#5eb5f7" },
            { tag: "system dark without follow", theme: "gray", follow: false, system: true, name: "gray", dark: false, primary: "#4d5866" },
            { tag: "unknown palette", theme: "orange", follow: false, system: false, name: "orange", dark: false, primary: "#3390ec" }
        ]
    }
    function test_paletteSelection(data) {
        ui.theme = data.theme
        ui.followSystem = data.follow
        ui.systemDark = data.system
        compare(Theme.name, data.name)
        compare(Theme.dark, data.dark)
        verify(Qt.colorEqual(Theme.primary, data.primary), String(Theme.primary))
        verify(Qt.colorEqual(Theme.bg, data.dark ? "#17212b" : "#ffffff"))
    }

    function test_systemTurnsLightAgain() {
        ui.theme = "purple"
        ui.followSystem = true
        ui.systemDark = true
        verify(Theme.dark)
        ui.systemDark = false
        compare(Theme.name, "purple")
        verify(Qt.colorEqual(Theme.mine, "#f1dcff"))
    }

    function test_tokensOfEveryPalette_data() {
        return [
            { tag: "blue", sel: "#3390ec", soft: "#e6f1fd", chatA: "#c8dcf0", pattern: 0.10, pill: Qt.rgba(40 / 255, 70 / 255, 110 / 255, 0.38) },
            { tag: "purple", sel: "#8257e6", soft: "#efe8fe", chatA: "#d9cdf2", pattern: 0.10, pill: Qt.rgba(80 / 255, 50 / 255, 130 / 255, 0.38) },
            { tag: "gray", sel: "#4d5866", soft: "#e8eaed", chatA: "#d6d9dd", pattern: 0.09, pill: Qt.rgba(40 / 255, 45 / 255, 55 / 255, 0.40) },
            { tag: "dark", sel: "#2b5278", soft: "#22344a", chatA: "#0e1621", pattern: 0.07, pill: Qt.rgba(30 / 255, 45 / 255, 60 / 255, 0.75) }
        ]
    }
    function test_tokensOfEveryPalette(data) {
        ui.theme = data.tag
        verify(Qt.colorEqual(Theme.selection, data.sel))
        verify(Qt.colorEqual(Theme.soft, data.soft))
        verify(Qt.colorEqual(Theme.chatA, data.chatA))
        fuzzyCompare(Theme.patternOpacity, data.pattern, 1e-9)
        verify(Qt.colorEqual(Theme.pill, data.pill), String(Theme.pill))
        verify(Qt.colorEqual(Theme.side, Theme.bg))
        verify(Qt.colorEqual(Theme.inkTheirs, Theme.fg))
    }

    function test_nameIndex_data() {
        return [
            { tag: "empty", text: "", index: 0, top: "#ff9c5b", bottom: "#f2763a" },
            { tag: "a", text: "a", index: 1, top: "#72d5fd", bottom: "#2a9ef1" },
            { tag: "alice", text: "alice", index: 0, top: "#ff9c5b", bottom: "#f2763a" },
            { tag: "zz", text: "zz", index: 4, top: "#ff885e", bottom: "#ff516a" },
            { tag: "e acute", text: "\u00e9", index: 4, top: "#ff885e", bottom: "#ff516a" },
            { tag: "missing", text: undefined, index: 0, top: "#ff9c5b", bottom: "#f2763a" },
            // U+4E2D is E4 B8 AD: 228 + 184 + 173 = 585, 585 % 6 = 3
            { tag: "chinese", text: "\u4e2d", index: 3, top: "#a695e7", bottom: "#7b6bdb" },
            // U+1F600 is F0 9F 98 80: 240 + 159 + 152 + 128 = 679, 679 % 6 = 1
            { tag: "emoji", text: "\u{1F600}", index: 1, top: "#72d5fd", bottom: "#2a9ef1" }
        ]
    }
    function test_nameIndex(data) {
        compare(Theme.nameIndex(data.text), data.index)
        verify(Qt.colorEqual(Theme.avatarTop(data.text), data.top))
        verify(Qt.colorEqual(Theme.avatarBottom(data.text), data.bottom))
    }

    // The dark name colours are the light ones lightened by 135 %, compared at 8 bits per channel.
    function test_nameColorFollowsMode() {
        compare(String(Theme.nameColor("")), "#e5761f")
        ui.theme = "dark"
        compare(String(Theme.nameColor("")), "#ffa259")
        compare(String(Theme.nameColor("a")), "#54b8ff")
        compare(String(Theme.nameColor("zz")), "#ff8595")
        compare(String(Theme.nameColor("\u00e9\u00e9\u00e9")), String(Theme.nameColor("")))
    }

    // Every emoji, whatever its plane, comes whole in the colour emoji font: one run per emoji the person
    // sees, a joined sequence and a flag included; a character above U+FFFF that is no emoji stays text.
    function test_emojiRuns_data() {
        return [
            { tag: "plane 1 faces and hands", text: "\u{1F600} \u{1F44D} \u{1F64F} \u{1F389}!",
              runs: ["\u{1F600}", "\u{1F44D}", "\u{1F64F}", "\u{1F389}"] },
            { tag: "symbols and pictographs extended", text: "x\u{1FAE0}", runs: ["\u{1FAE0}"] },
            { tag: "basic plane heart", text: "I \u2764\uFE0F you", runs: ["\u2764\uFE0F"] },
            { tag: "joined sequence", text: "dev \u{1F469}\u200D\u{1F4BB}", runs: ["\u{1F469}\u200D\u{1F4BB}"] },
            { tag: "two flags", text: "\u{1F1E9}\u{1F1EA}\u{1F1EB}\u{1F1F7}", runs: ["\u{1F1E9}\u{1F1EA}", "\u{1F1EB}\u{1F1F7}"] },
            { tag: "skin tone", text: "\u{1F44B}\u{1F3FD}", runs: ["\u{1F44B}\u{1F3FD}"] },
            { tag: "keycap", text: "1\uFE0F\u20E3", runs: ["1\uFE0F\u20E3"] },
            { tag: "mathematical letter", text: "\u{1D400}bc", runs: [] }
        ]
    }
    function test_emojiRuns(data) {
        if (Theme.emojiFamily === "")
            skip("no colour emoji font installed")
        const rich = Theme.emojiRich(data.text)
        const runs = []
        const span = /<span style="font-family:'[^']*'">([^<]*)<\/span>/g
        for (let m = span.exec(rich); m !== null; m = span.exec(rich))
            runs.push(m[1])
        compare(runs, data.runs)
        compare(rich === "" ? "" : rich.replace(/<[^>]*>/g, ""), data.runs.length > 0 ? data.text : "")
    }

    // The first character a person sees, never half of one.
    function test_firstGrapheme_data() {
        return [
            { tag: "empty", text: "", first: "" },
            { tag: "letter", text: "alice", first: "a" },
            { tag: "emoji", text: "\u{1F600} club", first: "\u{1F600}" },
            { tag: "joined sequence", text: "\u{1F469}\u200D\u{1F4BB} devs", first: "\u{1F469}\u200D\u{1F4BB}" },
            { tag: "flag", text: "\u{1F1E9}\u{1F1EA}\u{1F1EB}\u{1F1F7}", first: "\u{1F1E9}\u{1F1EA}" },
            { tag: "combining mark", text: "e\u0301mile", first: "e\u0301" },
            { tag: "chinese", text: "\u4e2d\u6587", first: "\u4e2d" },
            { tag: "lone surrogate", text: "\uD83Dab", first: "\uD83D" }
        ]
    }
    function test_firstGrapheme(data) {
        compare(Theme.firstGrapheme(data.text), data.first)
    }
}
