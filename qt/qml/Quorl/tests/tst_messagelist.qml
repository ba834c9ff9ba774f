import QtQuick
import QtQuick.Controls
import QtTest
import Quorl
import "helpers.js" as H

// The open conversation's list with chats of hundreds of messages (one word, a line at the wrap point,
// several lines, emoji, pictures, every kind), at the chat's width in the window's first and smallest size,
// with and without the info panel, at full speed and with the process stopped for most of every few
// milliseconds as on a machine under heavy load. Each row is made at its final height; the list comes to rest
// at the newest message after a bounded number of layouts and rows made, without frames that miss the newest
// message, keeps a bounded number of rows, and comes to rest at the newest message again when the info panel or
// the window changes its width and when the call bar takes room above it.
TestCase {
    id: testCase
    name: "MessageList"
    when: windowShown
    visible: true
    width: 1040
    height: 680

    // The chat pane's width in a window of 1040 and of 720 px (beside the conversation list).
    readonly property int wide: 707
    readonly property int narrow: 439
    readonly property int rowsPerChat: 300

    Component { id: paneComponent; ChatPane { height: 640 } }
    FontMetrics { id: metrics; font.pixelSize: Theme.textMessage }

    function init() {
        ui.reset()
        app.reset()
        app.page = "main"
        app.connected = true
        app.currentConvId = "alice"
        app.currentTitle = "alice"
        app.currentKind = "direct"
    }

    function cleanup() {
        testSupport.fullSpeed()
    }

    // The longest run of words that stands on one line of a bubble in a list of that width.
    function lineAtWrapPoint(listWidth) {
        const room = Math.min(0.72 * listWidth, 480) - 80
        const words = "a line that ends just where the bubble would wrap it if it were any longer".split(" ")
        let line = "w"
        for (let i = 0; metrics.advanceWidth(line + " " + words[i % words.length]) <= room; ++i)
            line += " " + words[i % words.length]
        return line
    }

    // A chat of `rowsPerChat` messages, alternating between the peer and the account.
    function chat(kind, listWidth) {
        const rows = []
        const wrapPoint = lineAtWrapPoint(listWidth)
        for (let i = 0; i < rowsPerChat; ++i) {
            const mine = i % 3 === 2
            const m = { msg_id: "m" + i, sender: mine ? "me" : (i % 2 ? "alice" : "bob_the_builder"), mine: mine,
                        status: mine ? ["sending", "sent", "read", "failed"][i % 4] : "", sent_ts: 1700000000000 + i * 60000,
                        day: "2024-01-0" + (1 + Math.floor(i / 100)) }
            switch (kind) {
            case "word": m.text = "ok" + i; break
            case "line": m.text = "erin's line " + i + ": a message to fill the chat"; break
            case "wrap point": m.text = i % 2 ? wrapPoint : wrapPoint + " x"; break
            case "lines":
                m.text = "line " + i + ": a longer message that takes several lines in its bubble, "
                         + "as a person writes when there is more to say than fits on one line of the chat"
                         + (i % 4 === 0 ? "\nwith a line break\nand another one" : "")
                break
            case "emoji": m.text = ["I \u2764\uFE0F you", "\u2615 coffee? " + i, "see you \u{1F600}\u{1F389}",
                                    "\u2615\u2615\u2615 coffee?\nyes \u{1F44D}"][i % 4]; break
            case "pictures":
                Object.assign(m, { kind: "image", has_thumb: i % 2 === 0, downloaded: i % 3 !== 1, failed: i % 7 === 1,
                                   img_width: [1600, 500, 0, 800][i % 4], img_height: [800, 2000, 0, 800][i % 4],
                                   caption: i % 5 === 0 ? "the beach, day " + i : "" })
                break
            case "mixed":
                switch (i % 6) {
                case 0: m.text = "erin's line " + i + ": a message to fill the chat"; break
                case 1: Object.assign(m, { kind: "image", has_thumb: true, downloaded: true, img_width: 1000, img_height: 500 }); break
                case 2: Object.assign(m, { kind: "file", file_name: "report-" + i + ".pdf", size: 2097152,
                                           progress: i % 4 === 0 ? 0.5 : -1, downloaded: i % 5 === 0 }); break
                case 3: Object.assign(m, { kind: "voice", duration_ms: 7000, downloaded: true,
                                           waveform: Array.from({ length: 64 }, (_, k) => (k * 37) % 256) }); break
                case 4: Object.assign(m, { kind: "sticker", sticker_id: "s0" + (1 + i % 9), sticker_emoji: "\u{1F44B}" }); break
                default: m.text = "\u2615 " + wrapPoint
                }
                break
            }
            rows.push(app.message(m))
        }
        return rows
    }

    // Counts what the list does from now on: rows made (a row is made when it enters the list's content),
    // layouts (changes of the content's height), and frames drawn without the newest message in view.
    function watch(list) {
        const w = { made: 0, layouts: 0, framesAway: 0, seen: new Set() }
        w.onChildren = () => {
            const children = list.contentItem.children
            for (let i = 0; i < children.length; ++i) {
                if (!w.seen.has(children[i])) {
                    w.seen.add(children[i])
                    ++w.made
                }
            }
        }
        w.onLayout = () => ++w.layouts
        w.onFrame = () => { if (!list.atYEnd || !newestShown(list)) ++w.framesAway }
        list.contentItem.childrenChanged.connect(w.onChildren)
        list.contentHeightChanged.connect(w.onLayout)
        testCase.Window.window.frameSwapped.connect(w.onFrame)
        w.stop = () => {
            list.contentItem.childrenChanged.disconnect(w.onChildren)
            list.contentHeightChanged.disconnect(w.onLayout)
            testCase.Window.window.frameSwapped.disconnect(w.onFrame)
        }
        w.onChildren()
        w.made = 0
        return w
    }

    // The newest row stands whole inside the list's view.
    function newestShown(list) {
        const row = H.find(list, "chat.msg.m" + (rowsPerChat - 1))
        if (!row || !row.visible)
            return false
        const top = row.mapToItem(list, 0, 0).y
        return top >= -0.5 && top + row.height <= list.height + 0.5
    }

    // Waits until the list shows its newest row at its end and then stays still over some turns of the event
    // loop; its counters then stand where the list came to rest.
    function comeToRest(list, w, timeout) {
        tryVerify(() => list.atYEnd && newestShown(list), timeout, "the newest message in view")
        let before = ""
        for (let still = 0; still < 5;) {
            const now = [w.made, w.layouts, list.contentY, list.contentHeight].join(" ")
            still = now === before ? still + 1 : 0
            before = now
            wait(10)
        }
        verify(list.atYEnd && newestShown(list), "the newest message left the view")
    }

    Component { id: rowComponent; MessageDelegate {} }

    // A row has its final height when it is made, before any layout pass: the list places the rows after it by
    // that height.
    function test_rowHasItsHeightWhenMade_data() {
        const rows = []
        const wave = Array.from({ length: 64 }, (_, k) => (k * 37) % 256)
        const kinds = [
            { tag: "one word", fields: { text: "ok" } },
            { tag: "one line", fields: { text: "erin's line 12: a message to fill the chat" } },
            { tag: "several lines", fields: { text: "a longer message that takes several lines in its bubble, as a person "
                                                    + "writes when there is more to say\nand a line break" } },
            { tag: "emoji", fields: { text: "\u2615\u2615\u2615 coffee?\nyes \u{1F44D}" } },
            { tag: "own, failed", fields: { mine: true, status: "failed", text: "erin's line 12: a message to fill the chat" } },
            { tag: "picture", fields: { kind: "image", img_width: 1000, img_height: 500, caption: "the beach at noon" } },
            { tag: "file", fields: { kind: "file", file_name: "quarterly-figures-for-the-board.xlsx", size: 2097152, progress: 0.4 } },
            { tag: "voice", fields: { kind: "voice", duration_ms: 7000, waveform: wave } },
            { tag: "sticker", fields: { kind: "sticker", sticker_id: "s03", sticker_emoji: "\u{1F44B}" } },
            { tag: "group", group: true, fields: { sender: "bob_the_builder", text: "erin's line 12: a message to fill the chat" } }
        ]
        for (const k of kinds) {
            for (const width of [300, 683]) {
                rows.push({ tag: k.tag + ", " + width, width: width, group: k.group === true,
                            fields: Object.assign({ msg_id: "r", sender: "alice" }, k.fields) })
            }
        }
        if (lineAtWrapPoint(683) !== "")
            rows.push({ tag: "at the wrap point", width: 683, group: false,
                        fields: { msg_id: "r", sender: "alice", text: lineAtWrapPoint(683) } })
        return rows
    }
    function test_rowHasItsHeightWhenMade(data) {
        const props = app.message(data.fields)
        delete props.day
        props.width = data.width
        props.isGroup = data.group
        const row = createTemporaryObject(rowComponent, testCase, props)
        const made = row.height
        verify(made > 2)
        waitForRendering(row)
        wait(20)
        compare(row.height, made)
    }

    function test_longChatComesToRest_data() {
        const layouts = [{ tag: "wide", width: wide, info: false }, { tag: "wide with info panel", width: wide, info: true },
                         { tag: "narrow", width: narrow, info: false }]
        const rows = []
        for (const kind of ["word", "line", "wrap point", "lines", "emoji", "pictures", "mixed"]) {
            for (const l of layouts)
                rows.push({ tag: kind + ", " + l.tag, kind: kind, width: l.width, info: l.info, slow: false })
        }
        // Slowed down: the process runs for 2 ms of every 10.
        for (const kind of ["line", "mixed"]) {
            for (const l of [layouts[0], layouts[2]])
                rows.push({ tag: kind + ", " + l.tag + ", slowed down", kind: kind, width: l.width, info: l.info, slow: true })
        }
        return rows
    }
    function test_longChatComesToRest(data) {
        if (data.kind === "emoji" && Theme.emojiFamily === "")
            skip("no colour emoji font installed")
        if (data.kind === "mixed")
            app.currentKind = "group"
        const pane = createTemporaryObject(paneComponent, testCase, { width: data.width })
        pane.infoOpen = data.info
        const list = H.find(pane, "chat.msgList")
        waitForRendering(pane)
        const timeout = data.slow ? 60000 : 10000
        // The rows are the test's own fixture, made at full speed: only the list's work is slowed down.
        const rows = chat(data.kind, list.width)
        if (data.slow)
            verify(testSupport.slowDown(8000, 2000))

        const w = watch(list)
        app.msgModel.setRows(rows)
        comeToRest(list, w, timeout)
        const alive = list.contentItem.children.length
        w.stop()
        verify(w.layouts <= 6, w.layouts + " layouts")
        verify(w.framesAway <= 2, w.framesAway + " frames without the newest message")
        verify(w.made <= 3 * alive + 10, w.made + " rows made for " + alive + " in the list")
        verify(alive <= 60, alive + " rows kept")

        // The info panel opens or closes, or the window grows; then the call bar takes room above the pane: the
        // newest message stays in view.
        const changes = [() => { if (data.width === narrow) pane.width = wide; else pane.infoOpen = !pane.infoOpen },
                         () => { pane.height -= 64 }]
        for (const change of changes) {
            const again = watch(list)
            change()
            comeToRest(list, again, timeout)
            again.stop()
            verify(again.layouts <= 6, again.layouts + " layouts after the view changed")
            verify(again.framesAway <= 2, again.framesAway + " frames without the newest message after the view changed")
            verify(again.made <= 3 * alive + 10, again.made + " rows made after the view changed")
        }
    }
}
