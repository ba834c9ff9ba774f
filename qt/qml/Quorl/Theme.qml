pragma Singleton
import QtQuick

// The colours of the interface: one palette of four, chosen by the settings object, plus the tokens that
// depend only on whether the palette is dark, and the stable per-name avatar colours.
QtObject {
    id: theme

    readonly property bool systemDark: ui.systemDark === true
    readonly property string name: ui.followSystem && systemDark ? "dark" : ui.theme
    readonly property bool dark: name === "dark"

    readonly property var palettes: ({
        "blue": {
            "primary": "#3390ec", "sel": "#3390ec", "soft": "#e6f1fd", "hover": "#f1f3f6", "field": "#f1f3f6",
            "mine": "#e1f5c9", "onMine": "#172010", "mineMeta": "#5a9a3c", "readTick": "#2f8fe8",
            "chatA": "#c8dcf0", "chatB": "#dce8f5", "pattern": 0.10, "pill": Qt.rgba(40 / 255, 70 / 255, 110 / 255, 0.38)
        },
        "purple": {
            "primary": "#8257e6", "sel": "#8257e6", "soft": "#efe8fe", "hover": "#f4f1fa", "field": "#f3f0fa",
            "mine": "#f1dcff", "onMine": "#201537", "mineMeta": "#8a6fd0", "readTick": "#6a3fe0",
            "chatA": "#d9cdf2", "chatB": "#ece4fa", "pattern": 0.10, "pill": Qt.rgba(80 / 255, 50 / 255, 130 / 255, 0.38)
        },
        "gray": {
            "primary": "#4d5866", "sel": "#4d5866", "soft": "#e8eaed", "hover": "#f2f3f4", "field": "#f1f2f3",
            "mine": "#cfe0f5", "onMine": "#1b1f24", "mineMeta": "#6d7681", "readTick": "#2f80d1",
            "chatA": "#d6d9dd", "chatB": "#e7e9ec", "pattern": 0.09, "pill": Qt.rgba(40 / 255, 45 / 255, 55 / 255, 0.40)
        },
        "dark": {
            "primary": "#5eb5f7", "sel": "#2b5278", "soft": "#22344a", "hover": "#202b36", "field": "#242f3d",
            "mine": "#2b5278", "onMine": "#f2f6fa", "mineMeta": "#8fbbe6", "readTick": "#6cc4ff",
            "chatA": "#0e1621", "chatB": "#132131", "pattern": 0.07, "pill": Qt.rgba(30 / 255, 45 / 255, 60 / 255, 0.75)
        }
    })
    readonly property var active: palettes[name] !== undefined ? palettes[name] : palettes["blue"]

    // Palette tokens
    readonly property color primary: active.primary
    readonly property color selection: active.sel
    readonly property color soft: active.soft
    readonly property color hover: active.hover
    readonly property color field: active.field
    readonly property color mine: active.mine
    readonly property color inkMine: active.onMine
    readonly property color mineMeta: active.mineMeta
    readonly property color readTick: active.readTick
    readonly property color chatA: active.chatA
    readonly property color chatB: active.chatB
    readonly property real patternOpacity: active.pattern
    readonly property color pill: active.pill

    // Mode tokens
    readonly property color inkPrimary: dark ? "#0e1621" : "#ffffff"
    readonly property color bg: dark ? "#17212b" : "#ffffff"
    readonly property color side: bg
    readonly property color line: dark ? "#0e1621" : "#e3e6ec"
    readonly property color fg: dark ? "#e9edf2" : "#171c26"
    readonly property color muted: dark ? "#7d8b99" : "#7a8394"
    // Dark: a step lighter than the wallpaper's lower end, from which a darker one could barely be told apart.
    readonly property color theirs: dark ? "#202f3f" : "#ffffff"
    readonly property color inkTheirs: fg
    readonly property color danger: dark ? "#f2626a" : "#e2434b"
    readonly property color warnBg: dark ? "#3b3220" : "#fff3cd"
    readonly property color warnFg: dark ? "#f0d58a" : "#664d03"
    readonly property color scrim: dark ? Qt.rgba(0, 0, 0, 0.55) : Qt.rgba(0, 0, 0, 0.35)

    // Constant tokens
    readonly property color inkSelection: "#ffffff"
    readonly property color ok: "#3cb46e"

    // The colour emoji font, the first one installed. Emoji are drawn from it explicitly: left to the font
    // fallback, many of them (and ❤ in text) would come black and white from a text font that has them.
    readonly property string emojiFamily: {
        const installed = Qt.fontFamilies()
        for (const family of ["Apple Color Emoji", "Noto Color Emoji", "Segoe UI Emoji"]) {
            if (installed.indexOf(family) >= 0)
                return family
        }
        return ""
    }

    // Whether the code point starts an emoji, given the one after it: the pictographic blocks unless a text
    // presentation selector follows, and any other character that an emoji selector or keycap follows.
    function startsEmoji(cp, next) {
        if (next === 0xfe0e)
            return false
        if (next === 0xfe0f || next === 0x20e3)
            return true
        return (cp >= 0x1f000 && cp <= 0x1faff) || (cp >= 0x2600 && cp <= 0x27bf)
            || (cp >= 0x2300 && cp <= 0x23ff) || (cp >= 0x2b00 && cp <= 0x2bff)
    }
    // Characters that continue an emoji run: joiner, selectors, keycap, skin tones and tag characters.
    function continuesEmoji(cp) {
        return cp === 0x200d || cp === 0xfe0f || cp === 0x20e3 || (cp >= 0x1f3fb && cp <= 0x1f3ff)
            || (cp >= 0xe0020 && cp <= 0xe007f)
    }
    function escapeHtml(s) {
        return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;")
    }

    // The text's Unicode code points. Walked by hand: this script engine's Array.from and string iterator
    // yield UTF-16 code units, so a character above U+FFFF would come as two halves.
    function codePoints(s) {
        const out = []
        for (let i = 0; i < s.length; ++i) {
            const c = s.charCodeAt(i)
            if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
                const low = s.charCodeAt(i + 1)
                if (low >= 0xdc00 && low <= 0xdfff) {
                    out.push(0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00))
                    ++i
                    continue
                }
            }
            out.push(c)
        }
        return out
    }
    function isRegionalIndicator(cp) { return cp >= 0x1f1e6 && cp <= 0x1f1ff }
    // Marks that belong to the character before them.
    function isCombiningMark(cp) {
        return (cp >= 0x0300 && cp <= 0x036f) || (cp >= 0x1ab0 && cp <= 0x1aff) || (cp >= 0x1dc0 && cp <= 0x1dff)
            || (cp >= 0x20d0 && cp <= 0x20ff) || (cp >= 0xfe20 && cp <= 0xfe2f) || (cp >= 0xfe00 && cp <= 0xfe0f)
    }
    // Where the emoji that starts at cps[i] ends: its selectors, skin tones and tags, the emoji joined to it
    // by a zero width joiner (👩‍💻), and the second half of a flag's pair.
    function emojiEnd(cps, i) {
        const flag = isRegionalIndicator(cps[i])
        let end = i + 1
        if (flag && end < cps.length && isRegionalIndicator(cps[end]))
            return end + 1
        while (end < cps.length && (continuesEmoji(cps[end])
                                    || (cps[end - 1] === 0x200d && startsEmoji(cps[end], cps[end + 1]))))
            ++end
        return end
    }

    // The whole characters that a person sees, in order, at most `limit` of them (all when not given): each an
    // emoji (an emoji sequence such as 👩‍💻 or a flag, which emojiRich sets in the colour emoji font) or a
    // letter with its marks, as { text, emoji }.
    function graphemes(text, limit) {
        const cps = codePoints(text === undefined || text === null ? "" : String(text))
        const out = []
        let i = 0
        while (i < cps.length && (limit === undefined || out.length < limit)) {
            const emoji = startsEmoji(cps[i], cps[i + 1])
            let end = i + 1
            if (emoji) {
                end = emojiEnd(cps, i)
            } else {
                while (end < cps.length && isCombiningMark(cps[end]))
                    ++end
            }
            out.push({ text: String.fromCodePoint(...cps.slice(i, end)), emoji: emoji })
            i = end
        }
        return out
    }

    // The first whole character that a person sees; "" for an empty text.
    function firstGrapheme(text) {
        const first = graphemes(text, 1)
        return first.length > 0 ? first[0].text : ""
    }

    // The text as rich text in which every emoji run is set in the colour emoji font, everything else
    // escaped (the text stays data) with its white space kept; "" when the text holds no emoji, to be shown
    // as plain text then.
    function emojiRich(text) {
        const cps = codePoints(text === undefined || text === null ? "" : String(text))
        let out = ""
        let plain = ""
        let found = false
        let i = 0
        while (i < cps.length) {
            if (!startsEmoji(cps[i], cps[i + 1])) {
                plain += String.fromCodePoint(cps[i++])
                continue
            }
            const end = emojiEnd(cps, i)
            out += escapeHtml(plain) + "<span style=\"font-family:'" + emojiFamily + "'\">"
                   + escapeHtml(String.fromCodePoint(...cps.slice(i, end))) + "</span>"
            i = end
            plain = ""
            found = true
        }
        if (!found || emojiFamily === "")
            return ""
        return "<div style=\"white-space:pre-wrap\">" + out + escapeHtml(plain) + "</div>"
    }

    // The monospaced font for codes that people compare: the first one installed of the platforms' own, else
    // the generic family that the font configuration resolves to its fixed-pitch font. A list of families in
    // one string would be read as one unknown family, in a proportional fallback.
    readonly property string monoFamily: {
        const installed = Qt.fontFamilies()
        return installed.indexOf("Menlo") >= 0 ? "Menlo" : installed.indexOf("Consolas") >= 0 ? "Consolas" : "monospace"
    }

    // The current time of the texts that name a day or a time of today ("Today", "Yesterday", "HH:mm"): one
    // timer for all of them renews it at each local midnight, and hourly in between; every binding that reads it
    // is evaluated again then. A clock set right (after the server refused a wrong one) or a wake from sleep moves
    // the day without either timer noticing: a second timer looks every two seconds whether the clock's day is
    // still the day of `now`, so that the day texts follow at once. Tests set `fixedTime` (milliseconds; 0 is the
    // system clock) and call renewNow().
    property double fixedTime: 0
    property double now: 0
    function renewNow() {
        const t = fixedTime > 0 ? fixedTime : Date.now()
        const d = new Date(t)
        const midnight = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime()
        now = t
        dayTimer.interval = Math.max(1, Math.min(midnight - t, 3600000))
        dayTimer.restart()
    }
    Component.onCompleted: renewNow()
    readonly property Timer dayTimer: Timer { onTriggered: theme.renewNow() }
    readonly property Timer clockWatch: Timer {
        interval: 2000
        repeat: true
        running: true
        onTriggered: {
            const t = theme.fixedTime > 0 ? theme.fixedTime : Date.now()
            if (new Date(t).toDateString() !== new Date(theme.now).toDateString())
                theme.renewNow()
        }
    }

    // Text sizes in pixels, smallest first: the screens set no other.
    readonly property int textTiny: 11      // times and marks on a message
    readonly property int textSmall: 12     // secondary lines, sizes, counters
    readonly property int textNote: 13      // sender names, status lines, notices
    readonly property int textBody: 14      // labels, fields and buttons
    readonly property int textMessage: 15   // message text, the composer, the chat title
    readonly property int textHeading: 17   // dialog titles
    readonly property int textLarge: 18     // sheet titles
    readonly property int textTitle: 22     // page titles
    readonly property int textDisplay: 24   // emoji in the picker
    readonly property int textSticker: 96   // a sticker drawn as its emoji

    readonly property var avatarTops: ["#ff9c5b", "#72d5fd", "#a0de7e", "#a695e7", "#ff885e", "#53edd6"]
    readonly property var avatarBottoms: ["#f2763a", "#2a9ef1", "#54cb68", "#7b6bdb", "#ff516a", "#28c9b7"]
    readonly property var nameColors: ["#e5761f", "#2a8fd6", "#3d9e4a", "#7b6bdb", "#e14a5e", "#1fa595"]

    // The sum of the text's UTF-8 bytes modulo 6; a lone surrogate counts as U+FFFD, as the toolkit encodes it.
    function nameIndex(text) {
        const s = text === undefined || text === null ? "" : String(text)
        let sum = 0
        for (let i = 0; i < s.length; ++i) {
            let cp = s.charCodeAt(i)
            if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < s.length) {
                const low = s.charCodeAt(i + 1)
                if (low >= 0xdc00 && low <= 0xdfff) {
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00)
                    ++i
                } else {
                    cp = 0xfffd
                }
            } else if (cp >= 0xd800 && cp <= 0xdfff) {
                cp = 0xfffd
            }
            if (cp < 0x80)
                sum += cp
            else if (cp < 0x800)
                sum += (0xc0 | (cp >> 6)) + (0x80 | (cp & 0x3f))
            else if (cp < 0x10000)
                sum += (0xe0 | (cp >> 12)) + (0x80 | ((cp >> 6) & 0x3f)) + (0x80 | (cp & 0x3f))
            else
                sum += (0xf0 | (cp >> 18)) + (0x80 | ((cp >> 12) & 0x3f)) + (0x80 | ((cp >> 6) & 0x3f)) + (0x80 | (cp & 0x3f))
        }
        return sum % 6
    }

    function avatarTop(text) { return avatarTops[nameIndex(text)] }
    function avatarBottom(text) { return avatarBottoms[nameIndex(text)] }
    function nameColor(text) {
        const light = nameColors[nameIndex(text)]
        return dark ? Qt.lighter(light, 1.35) : light
    }
}
