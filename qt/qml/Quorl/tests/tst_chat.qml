import QtCore
import QtQuick
import QtQuick.Controls
import QtTest
import Quorl
import "helpers.js" as H

// The open conversation: sending and putting back drafts, switching, header states, search, pinning the
// newest message, the message menu, the composer and emoji panel, the message rows and day headings.
TestCase {
    id: testCase
    name: "Chat"
    when: windowShown
    visible: true
    width: 900
    height: 640

    Component { id: paneComponent; ChatPane { width: 900; height: 640 } }
    Component { id: delegateComponent; MessageDelegate {} }
    Component { id: listComponent; ConversationList { width: 320; height: 400 } }
    Component { id: separatorComponent; DaySeparator { section: "2024-01-01" } }

    function initTestCase() {
        // Shortcuts act in the window that has the focus.
        testCase.Window.window.requestActivate()
        tryVerify(() => testCase.Window.window.active)
    }

    function init() {
        ui.reset()
        app.reset()
        app.page = "main"
        app.connected = true
        app.currentConvId = "alice"
        app.currentTitle = "alice"
        app.currentKind = "direct"
    }

    function find(name) { return shown(name) || findChild(testCase, name) }
    function shown(name) { return H.find(H.rootOf(testCase.Window.window), name) }

    function openPane() {
        const pane = createTemporaryObject(paneComponent, testCase)
        waitForRendering(pane)
        return pane
    }

    function test_submitRules() {
        const pane = openPane()
        const input = find("chat.input")
        input.text = "   "
        mouseClick(input)
        keyClick(Qt.Key_Return)
        compare(app.callsOf("sendText").length, 0)
        compare(input.text, "   ")
        verify(find("chat.mic").visible)
        verify(!find("chat.send").visible)
        input.text = "  hi there "
        verify(find("chat.send").visible)
        keyClick(Qt.Key_Return, Qt.ShiftModifier)
        compare(app.callsOf("sendText"), [["  hi there "]])
        compare(input.text, "")
        input.text = "again"
        find("chat.send").clicked()
        compare(app.callsOf("sendText").length, 2)
        compare(input.text, "")
    }

    function test_typingNotices() {
        openPane()
        const input = find("chat.input")
        mouseClick(input)
        keyClick(Qt.Key_H)
        keyClick(Qt.Key_I)
        keyClick(Qt.Key_Backspace)
        compare(app.callsOf("composerEdited"), [["h"], ["hi"], ["h"]])
        keyClick(Qt.Key_Return)
        app.sendFailed("alice", "h")
        compare(input.text, "h")
        // Neither the emptying after the send nor putting the text back is an edit of the person's.
        compare(app.callsOf("composerEdited").length, 3)
    }

    function test_putBack_data() {
        return [
            { tag: "empty field, same conversation", draft: "", conv: "alice", result: "failed text" },
            { tag: "new draft typed", draft: "new draft", conv: "alice", result: "new draft" },
            { tag: "other conversation", draft: "", conv: "bob", result: "" }
        ]
    }
    function test_putBack(data) {
        openPane()
        find("chat.input").text = data.draft
        app.sendFailed(data.conv, "failed text")
        compare(find("chat.input").text, data.result)
    }

    function test_groupWithoutMembership() {
        app.currentKind = "group"
        app.currentConvId = "g-1"
        app.currentGroupActive = false
        const pane = openPane()
        verify(!pane.canSend)
        verify(shown("chat.inactive").visible)
        verify(!find("chat.input").enabled)
        find("chat.input").text = "x"
        pane.submit()
        compare(app.callsOf("sendText").length, 0)
        verify(!find("chat.call").enabled)
        app.currentGroupActive = true
        verify(pane.canSend)
        verify(!shown("chat.inactive").visible)
    }

    function test_switchingConversation() {
        const pane = openPane()
        find("chat.input").text = "draft"
        pane.infoOpen = true
        find("chat.search").clicked()
        verify(pane.searchMode)
        find("chat.searchInput").text = "query"
        app.clearCalls()
        // A change that keeps the conversation leaves everything alone.
        app.currentTitle = "Alice A."
        compare(find("chat.input").text, "draft")
        verify(pane.searchMode && pane.infoOpen)
        app.currentConvId = "bob"
        compare(find("chat.input").text, "")
        verify(!pane.searchMode)
        verify(!pane.infoOpen)
        compare(find("chat.searchInput").text, "query")
        compare(app.callsOf("composerEdited").length, 0)
    }

    function test_presence_data() {
        return [
            { tag: "unknown", presence: "", state: "unknown", text: "end-to-end encrypted", online: false },
            { tag: "online", presence: "online", state: "online", text: "online", online: true },
            { tag: "recently", presence: "recently", state: "recently", text: "last seen recently", online: false },
            { tag: "week", presence: "week", state: "week", text: "last seen within a week", online: false },
            { tag: "long ago", presence: "long_ago", state: "long_ago", text: "last seen a long time ago", online: false }
        ]
    }
    function test_presence(data) {
        app.currentPresence = data.presence
        openPane()
        const label = find("chat.presence")
        compare(label.state, data.state)
        compare(label.text, data.text)
        verify(Qt.colorEqual(label.color, data.online ? Theme.primary : Theme.muted))
    }

    function test_groupHeader() {
        app.currentKind = "group"
        app.currentConvId = "g-1"
        app.typingConvs = ["g-1"]
        app.fingerprints = { "g-1": "ABCD" }
        openPane()
        const label = find("chat.presence")
        compare(label.state, "")
        compare(label.text, "0 members")
        app.memberModel.setRows([{ username: "a", removable: false }])
        tryCompare(label, "text", "1 member")
        app.memberModel.append({ username: "b", removable: false })
        tryCompare(label, "text", "2 members")
        verify(!find("chat.typing").visible)
        verify(!find("chat.fingerprint").visible)
        compare(find("chat.infoToggle").tip, "Group info")
        // A running group call without a live call of the account offers joining instead of calling.
        app.currentGroupCall = true
        verify(find("call.join").visible)
        verify(!find("chat.call").visible)
        find("call.join").clicked()
        compare(app.callsOf("startCall").length, 1)
        app.callLive = true
        verify(!find("call.join").visible)
        verify(find("chat.call").visible)
        verify(!find("chat.call").enabled)
    }

    function test_directHeader() {
        app.fingerprints = { "alice": "3F2A 9C1B 77D0 E4A5" }
        app.typingConvs = ["alice"]
        openPane()
        verify(find("chat.fingerprint").visible)
        compare(find("chat.fingerprint").text, "3F2A 9C1B 77D0 E4A5")
        verify(find("chat.typing").visible)
        compare(find("chat.title").text, "alice")
        compare(find("chat.infoToggle").tip, "User info")
        verify(find("chat.call").enabled)
        app.connected = false
        verify(!find("chat.call").enabled)
        app.fingerprints = {}
        verify(!find("chat.fingerprint").visible)
    }

    // No two items of the header overlap, in either language, in the pane of a window at its smallest (720 px,
    // beside the 280 px list and its line) and in the narrowest conversation kept beside the info panel: the
    // title and the subtitle give way before the buttons, which keep their size, and the identity code before
    // the presence. Measured from where each item stands in the pane and, for a text, from how wide it is drawn.
    function test_headerItemsApart_data() {
        const rows = []
        for (const lang of ["en", "zh"]) {
            for (const width of [439, 360]) {
                const at = lang + " " + width + " "
                rows.push({ tag: at + "contact", lang: lang, width: width, group: false, typing: false })
                rows.push({ tag: at + "contact typing", lang: lang, width: width, group: false, typing: true })
                rows.push({ tag: at + "group with a call", lang: lang, width: width, group: true, typing: false })
            }
        }
        return rows
    }
    function test_headerItemsApart(data) {
        ui.language = data.lang
        if (data.group) {
            app.currentKind = "group"
            app.currentConvId = "g-1"
            app.currentTitle = "Quarterly planning and budget review for the whole department"
            app.currentGroupCall = true
            app.memberModel.setRows([{ username: "a", removable: false }, { username: "b", removable: false }])
        } else {
            app.currentTitle = "alice_from_accounting_and_payroll"
            app.currentConvId = "alice"
            app.currentPresence = "recently"
            app.fingerprints = { "alice": "3f2a 9c1b 77d0 e4a5" }
            app.typingConvs = data.typing ? ["alice"] : []
        }
        const pane = openPane()
        pane.width = data.width
        waitForRendering(pane)
        if (!data.group) {
            const presence = find("chat.presence")
            compare(presence.text, data.lang === "zh" ? "最近在线" : "last seen recently")
            // At 720 px the whole presence fits beside the key when the code gives way.
            if (data.width === 439 && !data.typing) {
                verify(!presence.truncated, "presence " + presence.width + " of " + presence.implicitWidth)
                verify(find("chat.fingerprint").truncated, "the identity code gives way before the presence")
            }
        }

        // The buttons are the row's own children; the title block's parts are the avatar, the title and what
        // the subtitle row shows.
        const search = find("chat.search")
        const row = search.parent
        const subtitle = find("chat.presence").parent
        const buttons = []
        let titleBlock = null
        for (let i = 0; i < row.children.length; ++i) {
            const item = row.children[i]
            if (!item.visible || item.width <= 0)
                continue
            if (item === find("chat.avatar").parent.parent)
                titleBlock = item
            else
                buttons.push(item)
        }
        verify(titleBlock, "the title block in the header's row")
        compare(buttons.length, 4)
        const parts = [find("chat.avatar"), find("chat.title")]
        for (let i = 0; i < subtitle.children.length; ++i) {
            const item = subtitle.children[i]
            if (item.visible && item.width > 0 && item.height > 0)
                parts.push(item)
        }
        const items = parts.concat(buttons)
        const rects = items.map(item => {
            const at = item.mapToItem(pane, 0, 0)
            // A text may be drawn wider than its item when it does not give way.
            const drawn = item.contentWidth === undefined ? item.width : Math.max(item.width, item.contentWidth)
            return { name: item.objectName || String(item), x: at.x, y: at.y, w: drawn, h: item.height }
        })
        for (let i = 0; i < rects.length; ++i) {
            const a = rects[i]
            verify(a.x >= -0.5 && a.x + a.w <= data.width + 0.5, a.name + " outside the pane: " + a.x + " + " + a.w)
            for (let j = i + 1; j < rects.length; ++j) {
                const b = rects[j]
                const across = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x)
                const down = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y)
                verify(across <= 0.5 || down <= 0.5, a.name + " at " + a.x + "+" + a.w + " overlaps " + b.name
                       + " at " + b.x + "+" + b.w)
            }
        }
        for (const button of buttons) {
            verify(button.width >= button.implicitWidth - 0.5,
                   (button.objectName || button) + " narrowed to " + button.width + " of " + button.implicitWidth)
        }
    }

    function test_search() {
        const pane = openPane()
        find("chat.search").clicked()
        verify(pane.searchMode)
        tryVerify(() => find("chat.searchInput").activeFocus)
        find("chat.searchInput").text = "hel"
        find("chat.searchInput").text = "hello"
        compare(app.callsOf("searchMessages").length, 0)
        tryCompare(app, "calls", app.calls, 100)
        tryVerify(() => app.callsOf("searchMessages").length === 1, 1000)
        compare(app.callsOf("searchMessages"), [["hello"]])
        app.searching = true
        verify(shown("chat.searchResults").visible)
        app.searchModel.setRows([app.message({ msg_id: "m1", sender: "alice", text: "hello there", sent_ts: new Date(2024, 0, 5, 7, 3).getTime() })])
        keyClick(Qt.Key_Escape)
        compare(app.callsOf("clearSearch").length, 1)
        verify(!pane.searchMode)
        compare(find("chat.searchInput").text, "")
    }

    function test_pinToEnd() {
        const pane = openPane()
        const rows = []
        for (let i = 0; i < 60; ++i)
            rows.push(app.message({ msg_id: "m" + (100 + i), sender: "alice", text: "message " + i, sent_ts: 1000 + i }))
        app.msgModel.setRows(rows)
        const list = find("chat.msgList")
        tryVerify(() => list.atYEnd && list.contentHeight > list.height)
        verify(list.pinned)
        // The person scrolls up: the list stays put when a message arrives.
        list.contentY = list.originY
        list.movementEnded()
        verify(!list.pinned)
        app.msgModel.append(app.message({ msg_id: "m200", sender: "alice", text: "new", sent_ts: 5000 }))
        wait(50)
        verify(!list.atYEnd)
        // Back at the end, the next arrival is followed again.
        tryVerify(() => {
            list.positionViewAtEnd()
            return list.atYEnd
        })
        list.movementEnded()
        verify(list.pinned)
        app.msgModel.append(app.message({ msg_id: "m201", sender: "alice", text: "newer", sent_ts: 6000 }))
        tryVerify(() => list.atYEnd && shown("chat.msg.m201") !== null)
    }

    function test_messageMenu() {
        openPane()
        app.msgModel.setRows([app.message({ msg_id: "m1", sender: "alice", text: "theirs" }),
                              app.message({ msg_id: "m2", sender: "me", mine: true, status: "sent", text: "mine" }),
                              app.message({ msg_id: "m3", sender: "alice", undecryptable: true })])
        tryVerify(() => shown("chat.msg.m3") !== null)
        mouseClick(shown("chat.msg.m1"), 5, 5, Qt.RightButton)
        tryVerify(() => shown("chat.copy") && shown("chat.copy").visible)
        verify(shown("chat.copy").enabled)
        verify(!find("chat.revoke").visible)
        verify(!find("chat.copyImage").visible)
        find("chat.copy").triggered()
        compare(app.callsOf("copyText"), [["theirs"]])
        keyClick(Qt.Key_Escape)
        mouseClick(shown("chat.msg.m3"), 5, 5, Qt.RightButton)
        tryVerify(() => shown("chat.copy") && shown("chat.copy").visible)
        verify(!find("chat.copy").enabled)
        keyClick(Qt.Key_Escape)
        mouseClick(shown("chat.msg.m2"), 5, 5, Qt.RightButton)
        tryVerify(() => shown("chat.revoke") && shown("chat.revoke").visible)
        find("chat.revoke").triggered()
        tryVerify(() => shown("revoke.dialog") && shown("revoke.dialog").visible)
        compare(shown("revoke.dialog").children[1].text, "The message will be deleted for you and alice.")
        find("revoke.confirm").clicked()
        compare(app.callsOf("revokeMessage"), [["m2"]])
    }

    // The image viewer takes the keyboard when it opens: Escape closes it, though the composer had the keys.
    function test_imageViewerClosesOnEscape() {
        openPane()
        app.msgModel.setRows([app.message({ msg_id: "i1", sender: "alice", kind: "image", downloaded: true })])
        tryVerify(() => shown("chat.open.i1") !== null)
        mouseClick(find("chat.input"))
        verify(find("chat.input").activeFocus)
        mouseClick(shown("chat.open.i1"))
        const image = find("viewer.image")
        tryVerify(() => image.visible)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !image.visible)
        compare(image.source, "")
    }

    // The info panel stands beside the conversation behind a 1 px line while there is room for both; in a
    // narrow pane it lies over the header and the messages and the composer keeps the whole width.
    function test_infoPanelBesideOrOver_data() {
        return [{ tag: "wide", width: 900, overlays: false }, { tag: "window at its smallest", width: 439, overlays: true }]
    }
    function test_infoPanelBesideOrOver(data) {
        const pane = openPane()
        pane.width = data.width
        find("chat.infoToggle").clicked()
        waitForRendering(pane)
        const divider = find("chat.infoDivider")
        verify(divider.visible)
        compare(divider.width, 1)
        verify(Qt.colorEqual(divider.color, Theme.line))
        const dividerX = divider.mapToItem(pane, 0, 0).x
        compare(dividerX, data.width - 271)
        const list = find("chat.msgList")
        const input = find("chat.input")
        const listRight = list.mapToItem(pane, list.width, 0).x
        if (data.overlays) {
            verify(listRight > dividerX)
            verify(input.width > data.width - 200, "composer field " + input.width)
            verify(divider.height <= input.mapToItem(pane, 0, 0).y, "the panel reaches over the composer")
        } else {
            verify(listRight <= dividerX, listRight + " beside " + dividerX)
            compare(divider.height, pane.height)
        }
    }

    function test_composer() {
        openPane()
        app.callLive = true
        verify(find("chat.mic").visible)
        verify(!find("chat.mic").enabled)
        app.callLive = false
        find("chat.mic").clicked()
        compare(app.callsOf("startRecording").length, 1)
        app.recording = true
        verify(!find("chat.input").visible)
        const elapsed = find("chat.recording")
        compare(elapsed.text, "0:00")
        app.recordMs = 10400
        compare(elapsed.text, "0:10")
        app.recordMs = 65000
        compare(elapsed.text, "1:05")
        app.recordMs = 300000
        compare(elapsed.text, "5:00")
        find("chat.voiceCancel").clicked()
        find("chat.voiceSend").clicked()
        compare(app.callsOf("stopRecording"), [[false], [true]])
        app.recording = false
        verify(find("chat.input").visible)
    }

    function test_emojiPanel() {
        openPane()
        const input = find("chat.input")
        input.text = "ab"
        input.cursorPosition = 1
        app.clearCalls()
        find("chat.emoji").clicked()
        tryVerify(() => find("chat.emojiPanel").opened)
        verify(find("chat.emoji").checked)
        tryVerify(() => find("chat.emoji.18") !== null)
        find("chat.emoji.18").clicked()
        compare(input.text, "a\u2764\uFE0Fb")
        find("chat.emoji.0").clicked()
        compare(input.text, "a\u2764\uFE0F\u{1F600}b")
        verify(find("chat.emojiPanel").opened)
        compare(app.callsOf("composerEdited").length, 2)
        compare(app.callsOf("composerEdited")[1], ["a\u2764\uFE0F\u{1F600}b"])
        find("chat.stickerTab").clicked()
        tryVerify(() => find("chat.sticker.s12") !== null)
        find("chat.sticker.s12").clicked()
        compare(app.callsOf("sendSticker"), [["s12", "\u2764\uFE0F"]])
        tryVerify(() => !find("chat.emojiPanel").visible)
        compare(input.text, "a\u2764\uFE0F\u{1F600}b")
        // The panel opens again on the tab chosen last.
        find("chat.emoji").clicked()
        tryVerify(() => find("chat.emojiPanel").opened)
        verify(find("chat.sticker.s01") !== null)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !find("chat.emojiPanel").visible)
    }

    // A downloaded file and an open image are saved through the save dialog: the file proposes its own name,
    // the image none. The viewer, which covers the page and its notice, shows "Saved to …" itself.
    function test_savingAsksWhere() {
        openPane()
        app.msgModel.setRows([
            app.message({ msg_id: "f1", sender: "alice", kind: "file", file_name: "b.pdf", size: 1000, downloaded: true }),
            app.message({ msg_id: "i1", sender: "alice", kind: "image", downloaded: true, img_width: 64, img_height: 48, has_thumb: true })
        ])
        const root = H.rootOf(testCase.Window.window)
        const control = name => H.findAll(root, name).filter(o => o.visible)[0]
        tryVerify(() => control("chat.open.f1") !== undefined && control("chat.open.i1") !== undefined)
        mouseClick(control("chat.open.f1"))
        compare(app.callsOf("saveAttachmentAs"), [["f1", "b.pdf"]])
        mouseClick(control("chat.open.i1"))
        tryVerify(() => shown("viewer.image") !== null && shown("viewer.image").visible)
        const save = H.findBy(root, o => o.command === "app.saveAttachmentAs" && o.iconName === "download")
        mouseClick(save)
        compare(app.callsOf("saveAttachmentAs")[1], ["i1", ""])
        app.toast = "Saved to beach.jpg"
        const inViewer = H.findBy(shown("viewer.image").parent, o => o.text === app.toast)
        verify(inViewer !== null && inViewer.visible)
        keyClick(Qt.Key_Escape)
    }

    // The file dialogs start in the home folder, not in the program's working directory.
    function test_fileDialogsOpenAtHome() {
        const pane = openPane()
        const home = String(StandardPaths.writableLocation(StandardPaths.HomeLocation))
        let dialogs = 0
        for (let i = 0; i < pane.data.length; ++i) {
            const o = pane.data[i]
            if (o.fileMode === undefined || o.currentFolder === undefined)
                continue
            ++dialogs
            compare(String(o.currentFolder), home, o.title)
        }
        compare(dialogs, 2)
    }

    // Pixels of the item with a clear colour (not black, white or gray): colour emoji have many, glyphs of
    // a text font none.
    function colourPixels(item) {
        const image = grabImage(item)
        let n = 0
        for (let y = 0; y < image.height; y += 2) {
            for (let x = 0; x < image.width; x += 2) {
                const c = image.pixel(x, y)
                if (Math.max(c.r, c.g, c.b) - Math.min(c.r, c.g, c.b) > 0.35)
                    ++n
            }
        }
        return n
    }
    function textWithin(root, out) {
        if (root.rich !== undefined)
            out.push(root)
        for (let i = 0; i < root.children.length; ++i)
            textWithin(root.children[i], out)
        return out
    }

    function test_colourEmoji_data() {
        return [{ tag: "light", theme: "blue" }, { tag: "dark", theme: "dark" }]
    }
    function test_colourEmoji(data) {
        ui.theme = data.theme
        openPane()
        mouseClick(find("chat.emoji"))
        tryVerify(() => find("chat.emoji.31") !== null)
        waitForRendering(find("chat.emoji.31"))
        const panel = find("chat.emojiPanel")
        for (let i = 0; i < panel.emojis.length; ++i)
            verify(colourPixels(find("chat.emoji." + i).contentItem) > 8, "emoji " + i + " " + panel.emojis[i])
        keyClick(Qt.Key_Escape)

        // A heart without the emoji selector, in a message and in the conversation list's preview.
        const row = makeDelegate({ msg_id: "h", sender: "alice", text: "I \u2764 you <b>" })
        const body = textWithin(row, [])[0]
        compare(body.textFormat, Text.RichText)
        verify(body.text.indexOf("&lt;b&gt;") >= 0)
        waitForRendering(body)
        verify(colourPixels(body) > 8)
        // Emoji above U+FFFF, as the panel inserts them.
        const astral = textWithin(makeDelegate({ msg_id: "a", sender: "alice", text: "\u{1F600}\u{1F389}" }), [])[0]
        compare(astral.textFormat, Text.RichText)
        waitForRendering(astral)
        verify(colourPixels(astral) > 8)
        const plain = makeDelegate({ msg_id: "p", sender: "alice", text: "plain <b>" })
        compare(textWithin(plain, [])[0].textFormat, Text.PlainText)

        const list = createTemporaryObject(listComponent, testCase)
        app.convModel.setRows([app.conversation({ conv_id: "c", title: "carol", last_text: "\u2764 \u{1F600}" })])
        tryVerify(() => H.find(list, "main.conv.c") !== null)
        tryVerify(() => findChild(list, "main.convPreview.c") !== null)
        const preview = findChild(list, "main.convPreview.c")
        compare(preview.textFormat, Text.RichText)
        waitForRendering(preview)
        verify(colourPixels(preview) > 8)
    }

    // A short text with a colour emoji stands on one line: its bubble is as wide as the emoji font draws it.
    function test_shortEmojiTextOnOneLine_data() {
        return [{ tag: "heart", text: "I \u2764\uFE0F you" }, { tag: "coffee", text: "\u2615 coffee?" },
                { tag: "above U+FFFF", text: "see you \u{1F600}\u{1F389}" },
                { tag: "two lines", text: "\u2615\u2615\u2615 coffee?\nyes \u{1F44D}" }]
    }
    function test_shortEmojiTextOnOneLine(data) {
        if (Theme.emojiFamily === "")
            skip("no colour emoji font installed")
        for (const mine of [false, true]) {
            const d = makeDelegate({ msg_id: "e", sender: mine ? "me" : "alice", mine: mine,
                                     status: mine ? "sent" : "", text: data.text }, 600)
            const label = textWithin(d, [])[0]
            compare(label.textFormat, Text.RichText)
            waitForRendering(d)
            verify(label.width >= label.implicitWidth, label.width + " for a text of " + label.implicitWidth)
            verify(label.width < d.maxBubble - 80, label.width + " in " + d.maxBubble)
        }
    }

    // A preview with emoji that does not fit its row ends in "…" after a whole character, inside the row.
    function test_emojiPreviewIsElided_data() {
        return [
            { tag: "file", kind: "file", text: "quarterly-figures-for-the-board-meeting-2026-final.xlsx" },
            { tag: "text", kind: "text", text: "\u2615 shall we meet for coffee tomorrow after the long meeting?" },
            { tag: "emoji at the cut", kind: "text",
              text: "\u{1F600}\u{1F600}\u{1F600}\u{1F600}\u{1F600}\u{1F600}\u{1F600}\u{1F600}\u{1F600}\u{1F600}\u{1F600}\u{1F600}\u{1F600}\u{1F600}\u{1F600}\u{1F600}" }
        ]
    }
    function test_emojiPreviewIsElided(data) {
        if (Theme.emojiFamily === "")
            skip("no colour emoji font installed")
        const list = createTemporaryObject(listComponent, testCase)
        app.convModel.setRows([app.conversation({ conv_id: "c", title: "carol", last_kind: data.kind,
                                                  last_text: data.text })])
        tryVerify(() => findChild(list, "main.convPreview.c") !== null)
        const preview = findChild(list, "main.convPreview.c")
        compare(preview.textFormat, Text.RichText)
        waitForRendering(preview)
        const shown = preview.text.replace(/<[^>]*>/g, "").replace(/&amp;/g, "&")
        verify(shown.endsWith("\u2026"), shown)
        const kept = shown.slice(0, -1)
        verify(preview.plain.startsWith(kept) && kept.length > 4, kept)
        verify(preview.contentWidth <= preview.width + 0.5, preview.contentWidth + " in " + preview.width)
        // Widened, the whole preview shows.
        list.width = 2000
        tryVerify(() => !preview.text.replace(/<[^>]*>/g, "").endsWith("\u2026"))
    }

    function makeDelegate(fields, width) {
        const props = app.message(fields)
        delete props.day
        props.width = width === undefined ? 600 : width
        return createTemporaryObject(delegateComponent, testCase, props)
    }

    // A bubble follows its column: made in a narrow one, its text wraps; once the column widens, the text
    // stands on one line, and it wraps again when the column narrows. Lines are told by the text's height
    // (a rich text counts its lines by paragraph).
    function test_bubbleReflowsWithItsColumn_data() {
        return [{ tag: "theirs", mine: false, text: "Did you get the voice note?" },
                { tag: "own", mine: true, text: "Did you get the voice note?" },
                { tag: "with emoji", mine: false, text: "Did you get the voice note? \u{1F3A4}" }]
    }
    function test_bubbleReflowsWithItsColumn(data) {
        const fields = { msg_id: "r", sender: data.mine ? "me" : "alice", mine: data.mine,
                         status: data.mine ? "sent" : "", text: data.text }
        const reference = textWithin(makeDelegate(fields, 1000), [])[0]
        waitForRendering(reference)
        const oneLine = reference.height
        const d = makeDelegate(fields, 140)
        const label = textWithin(d, [])[0]
        waitForRendering(d)
        verify(label.height > 1.5 * oneLine, label.height + " for one line of " + oneLine)
        d.width = 600
        waitForRendering(d)
        compare(label.height, oneLine)
        verify(label.width >= label.implicitWidth, label.width + " for a text of " + label.implicitWidth)
        const wide = label.width
        for (const w of [160, 400, 120, 700]) {
            d.width = w
            waitForRendering(d)
        }
        d.width = 600
        waitForRendering(d)
        compare(label.height, oneLine)
        fuzzyCompare(label.width, wide, 1)
        d.width = 150
        waitForRendering(d)
        verify(label.height > 1.5 * oneLine)
        verify(label.width <= d.maxBubble - 80 + 0.5, label.width + " in " + d.maxBubble)
    }

    // A voice note of 64 values keeps a bar for each while the bubble has room, and stays inside its bubble
    // in a narrow column.
    function test_voiceNoteFitsItsBubble_data() {
        return [{ tag: "wide", width: 800, bars: 64 }, { tag: "narrow", width: 300, bars: 28 },
                { tag: "narrowest", width: 150, bars: 6 }]
    }
    function test_voiceNoteFitsItsBubble(data) {
        const wave = []
        for (let i = 0; i < 64; ++i)
            wave.push(i * 4)
        const d = makeDelegate({ msg_id: "v", sender: "alice", kind: "voice", downloaded: true, duration_ms: 5000,
                                 waveform: wave }, data.width)
        waitForRendering(d)
        const voice = findChild(d, "chat.play.v").parent
        const bubble = voice.parent
        verify(voice.implicitWidth + 22 <= bubble.width + 0.5, voice.implicitWidth + " in a bubble of " + bubble.width)
        const bars = voice.children[1].children[0].children[0]
        compare(bars.children.length - 1, data.bars)  // the bars and their repeater
    }

    function test_sizeAndDurationTexts() {
        const d = makeDelegate({ msg_id: "x" })
        const sizes = [[0, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"], [1048575, "1024.0 KB"],
                       [1048576, "1.0 MB"], [20971520, "20.0 MB"]]
        for (const [n, t] of sizes)
            compare(d.sizeText(n), t, String(n))
        const durations = [[0, "0:00"], [7000, "0:07"], [59499, "0:59"], [59500, "1:00"], [65000, "1:05"], [3600000, "60:00"]]
        for (const [ms, t] of durations)
            compare(d.durationText(ms), t, String(ms))
    }

    // A text item of the message font, laid out on its own: how the message's text stands when nothing but
    // its room decides.
    Text { id: lone; wrapMode: Text.Wrap; visible: false }

    // Texts of every sort: words that end in a letter whose ink stands past its advance, kerned pairs,
    // ligatures, digits, emoji, Chinese, and phrases and long texts made of them (a fixed sequence).
    function textTable() {
        const latin = ("if of off staff wolf longer half golf chef self cliff yes no ok hello world coffee tonight "
                       + "maybe later soon thanks see you the a I we call me when back home train late again sure "
                       + "fine great what why how water after fly lazy today tomorrow bar car for her our ever "
                       + "never summer winter Ok Yay TV").split(" ")
        const kerned = ["AV", "To", "Ty", "Yo", "Wa", "Va", "LT", "P.", "Fa", "Te", "AVAVA", "WAVE", "Tyrannosaurus",
                        "Yvonne", "VAT", "AT&T", "Taft", "Lyft", "ATAVT"]
        const ligatures = ["fi", "fl", "ff", "ffi", "ffl", "office", "affluent", "waffle", "fjord", "fluff", "shuffle",
                           "baffled", "stiff", "fifth", "sniff"]
        const digits = ["1", "12", "42", "123", "2026", "3.14159", "12:45", "07:30", "+49 170 1234567", "1,000,000",
                        "99%", "$5", "4/7", "1st", "2nd", "3rd", "17 Dec", "7", "77"]
        const emoji = ["\u{1F44D}", "ok \u{1F44D}", "\u2615\u2615", "\u{1F389}\u{1F389}\u{1F389}", "I \u2764\uFE0F you",
                       "see you \u{1F600}", "\u{1F1E9}\u{1F1EA} \u{1F1E8}\u{1F1F3}", "\u{1F469}\u200D\u{1F4BB} at work",
                       "thanks \u{1F64F}\u{1F3FD}", "\u{1F602}\u{1F602} no way", "good night \u{1F319}", "\u2705 done"]
        const chinese = ["\u597D", "\u597D\u7684", "\u660E\u5929\u89C1", "\u6211\u4EEC\u4ECA\u5929\u665A\u4E0A\u53BB\u5403\u996D\u5427",
                         "\u4F60\u597D\u4E16\u754C", "\u8C22\u8C22", "\u6536\u5230\u4E86\u5417\uFF1F", "OK \u597D\u7684",
                         "\u4E0B\u5348\u4E09\u70B9\u5F00\u4F1A"]
        const all = latin.concat(kerned, ligatures, digits, emoji, chinese)
        const texts = all.slice()
        let seed = 12345
        const pick = (list) => { seed = (seed * 1103515245 + 12345) % 2147483648; return list[Math.floor(seed / 65536) % list.length] }
        const sets = [latin, latin, kerned, ligatures, digits, emoji, chinese]
        for (let i = 0; i < 90; ++i) {
            const n = 2 + i % 6
            const words = []
            for (let k = 0; k < n; ++k)
                words.push(pick(pick(sets)))
            texts.push(words.join(i % 9 === 8 ? "" : " ") + ["", ".", "?", "!", ""][i % 5])
        }
        // Texts long enough to wrap, and texts with line breaks.
        for (let i = 0; i < 20; ++i) {
            const words = []
            for (let k = 0; k < 10 + 2 * i; ++k)
                words.push(pick(pick(sets)))
            texts.push(words.join(" ") + (i % 3 === 0 ? "\n" + pick(latin) + " " + pick(kerned) : ""))
        }
        return texts
    }

    // A message's text breaks into the lines that the text alone breaks into at the text's room: a text that
    // fits stays on one line and a word is never split; a longer text wraps where the text alone wraps. At the
    // chat's width in a window of 1040 and of 720 px, in both languages; own rows and others' in turn.
    function test_textBreaksAsItsTextAlone_data() {
        return [{ tag: "en, 707", language: "en", width: 707 }, { tag: "zh, 707", language: "zh", width: 707 },
                { tag: "en, 439", language: "en", width: 439 }, { tag: "zh, 439", language: "zh", width: 439 }]
    }
    function test_textBreaksAsItsTextAlone(data) {
        ui.language = data.language
        const rows = [false, true].map(mine => makeDelegate({ msg_id: "t", sender: mine ? "me" : "alice", mine: mine,
                                                             status: mine ? "read" : "", text: "x" }, data.width))
        const labels = rows.map(d => H.find(d, "chat.msgText.t"))
        const room = rows[0].maxBubble - 80
        lone.width = room
        // The table, then the placeholder of a message that could not be decrypted (italic, in the language).
        const texts = textTable().concat([""])
        const broken = []
        for (let i = 0; i < texts.length; ++i) {
            rows[i % 2].text = texts[i]
            rows[i % 2].undecryptable = texts[i] === ""
            const label = labels[i % 2]
            lone.font = label.font
            lone.textFormat = label.textFormat
            lone.text = label.text
            // A rich text (one with emoji) tells its lines by its height only: its line count is by paragraph.
            const lines = (t) => (t.textFormat === Text.PlainText ? t.lineCount + " lines, " : "") + t.contentHeight + " px"
            const alone = lines(lone)
            const shown = lines(label)
            if (alone !== shown || label.width > room + 0.5)
                broken.push(JSON.stringify(texts[i]) + ": " + shown + " in " + label.width + " px, alone " + alone
                            + " (" + lone.implicitWidth + " px)")
        }
        verify(broken.length === 0, broken.length + " of " + texts.length + " texts break otherwise than alone: "
                                    + broken.slice(0, 8).join("; "))
    }

    // The bubble's content stands 11 px in from its sides, 7 px below its top and 7 px above its bottom, its
    // parts 4 px apart, for each kind of row that has a bubble.
    function test_bubblePaddings_data() {
        const wave = Array.from({ length: 20 }, (_, k) => (k * 37) % 256)
        return [
            { tag: "text", fields: { text: "hello" } },
            { tag: "own text", fields: { mine: true, status: "read", text: "hello" } },
            { tag: "long text", fields: { text: "a longer message that takes several lines in its bubble, as a person "
                                                + "writes when there is more to say\nand a line break" } },
            { tag: "emoji", fields: { text: "see you \u{1F600}" } },
            { tag: "empty text", fields: { text: "" } },
            { tag: "undecryptable", fields: { undecryptable: true } },
            { tag: "group", group: true, fields: { sender: "bob_the_builder", text: "hello" } },
            { tag: "own in a group", group: true, fields: { mine: true, status: "sent", text: "hello" } },
            { tag: "image", fields: { kind: "image", img_width: 1000, img_height: 500 } },
            { tag: "image with caption in a group", group: true,
              fields: { kind: "image", img_width: 800, img_height: 800, caption: "the beach" } },
            { tag: "own image", fields: { mine: true, status: "sent", kind: "image", downloaded: true } },
            { tag: "file", fields: { kind: "file", file_name: "report.pdf", size: 2097152 } },
            { tag: "own file with caption", fields: { mine: true, status: "read", kind: "file", file_name: "report.pdf",
                                                       size: 1024, caption: "the figures" } },
            { tag: "file in a group", group: true, fields: { kind: "file", file_name: "report.pdf", size: 10 } },
            { tag: "voice", fields: { kind: "voice", duration_ms: 7000, waveform: wave } },
            { tag: "own voice", fields: { mine: true, status: "sent", kind: "voice", duration_ms: 7000, waveform: wave } },
            { tag: "voice in a group", group: true, fields: { kind: "voice", duration_ms: 7000, waveform: wave } }
        ]
    }
    function test_bubblePaddings(data) {
        const fields = Object.assign({ msg_id: "p", sender: "alice" }, data.fields)
        const props = app.message(fields)
        delete props.day
        props.width = 600
        props.isGroup = data.group === true
        const d = createTemporaryObject(delegateComponent, testCase, props)
        const bubble = H.find(d, "chat.msg.p").parent
        // The content's parts from top to bottom: the sender's name, the kind's part, the text row.
        const parts = []
        const name = H.find(d, "chat.msgSender.p")
        if (name && name.visible)
            parts.push(name)
        const button = H.find(d, "chat.open.p") || H.find(d, "chat.download.p") || H.find(d, "chat.play.p")
        // The part that holds the button: the bubble's child above it.
        for (let item = button; item; item = item.parent) {
            if (item.parent === bubble) {
                parts.push(item)
                break
            }
        }
        parts.push(H.find(d, "chat.msgText.p").parent)
        compare(parts.length, (data.group && !fields.mine ? 1 : 0) + (fields.kind && fields.kind !== "text" ? 1 : 0) + 1)
        const box = (item) => {
            const at = item.mapToItem(bubble, 0, 0)
            return { left: at.x, top: at.y, right: at.x + item.width, bottom: at.y + item.height }
        }
        compare(box(parts[0]).top, 7, "space above the content")
        compare(bubble.height - box(parts[parts.length - 1]).bottom, 7, "space below the content")
        for (let i = 0; i < parts.length; ++i) {
            compare(box(parts[i]).left, 11, "left inset of part " + i)
            verify(box(parts[i]).right <= bubble.width - 11 + 0.5, "part " + i + " ends at " + box(parts[i]).right
                                                                     + " in a bubble of " + bubble.width)
            if (i > 0)
                compare(box(parts[i]).top - box(parts[i - 1]).bottom, 4, "space above part " + i)
        }
        compare(box(parts[parts.length - 1]).right, bubble.width - 11, "the text row's right inset")
        // The row is as tall as the bubble and its 2 px, or the avatar's 34 px where that is taller.
        compare(d.height, Math.max(bubble.height, data.group && !fields.mine ? 34 : 0) + 2)
    }

    function test_bubbleWidthLimit_data() {
        return [{ tag: "300", width: 300, max: 216 }, { tag: "600", width: 600, max: 432 }, { tag: "1000", width: 1000, max: 480 }]
    }
    function test_bubbleWidthLimit(data) {
        const d = makeDelegate({ msg_id: "x", kind: "image", img_width: 1000, img_height: 500 }, data.width)
        fuzzyCompare(d.maxBubble, data.max, 1e-9)
    }

    function test_contextRequest_data() {
        return [
            { tag: "text", fields: { kind: "text", text: "hi", caption: "c" }, text: "hi", image: false },
            { tag: "undecryptable", fields: { kind: "text", text: "hi", undecryptable: true }, text: "", image: false },
            { tag: "unsupported", fields: { kind: "unsupported", caption: "c" }, text: "", image: false },
            { tag: "sticker", fields: { kind: "sticker", sticker_id: "s01", sticker_emoji: "\u{1F44B}" }, text: "\u{1F44B}", image: true },
            { tag: "image downloaded", fields: { kind: "image", caption: "beach", downloaded: true }, text: "beach", image: true },
            { tag: "image not downloaded", fields: { kind: "image", caption: "" }, text: "", image: false },
            { tag: "file", fields: { kind: "file", file_name: "a.pdf", caption: "" }, text: "", image: false }
        ]
    }
    function test_contextRequest(data) {
        const fields = Object.assign({ msg_id: "m9", mine: true }, data.fields)
        const d = makeDelegate(fields)
        let got = null
        d.contextRequested.connect((id, text, canCopyImage, mine) => { got = [id, text, canCopyImage, mine] })
        d.requestContext()
        compare(got, ["m9", data.text, data.image, true])
    }

    // A sticker id a peer sends outside the sixteen of the pack loads no picture: its emoji stands in.
    function test_stickerOutsideThePack_data() {
        return [{ tag: "s05", id: "s05", picture: true }, { tag: "s99", id: "s99", picture: false },
                { tag: "path", id: "../resources/pattern_dark_ink", picture: false }, { tag: "s5", id: "s5", picture: false }]
    }
    function test_stickerOutsideThePack(data) {
        const d = makeDelegate({ msg_id: "st", kind: "sticker", sticker_id: data.id, sticker_emoji: "\u{1F389}" })
        const items = []
        const walk = (item) => { items.push(item); for (let i = 0; i < item.children.length; ++i) walk(item.children[i]) }
        walk(d)
        const pictures = items.filter((o) => o instanceof Image && String(o.source).indexOf("stickers") >= 0)
        compare(pictures.length, data.picture ? 1 : 0)
        const emojiShown = () => items.filter((o) => o.text === "\u{1F389}" && o.visible).length
        tryVerify(() => emojiShown() === (data.picture ? 0 : 1), 1000)
    }

    function test_unsupportedAndFailedRows() {
        const unsupported = makeDelegate({ msg_id: "u1", kind: "unsupported" })
        compare(unsupported.bodyText, "(this message cannot be shown in this version)")
        const sending = makeDelegate({ msg_id: "s1", mine: true, status: "sending", text: "wait" })
        compare(H.find(sending, "chat.resend.s1"), null)
        verify(!H.find(sending, "ticks.failed").visible)
        const failed = makeDelegate({ msg_id: "f1", mine: true, status: "failed", text: "try again" })
        verify(H.find(failed, "ticks.failed").visible)
        const resend = H.find(failed, "chat.resend.f1")
        verify(resend.visible)
        resend.clicked()
        compare(app.callsOf("sendText"), [["try again"]])
    }

    // A row holds the parts of its own kind only, each with its names.
    function test_rowNamesAndSides() {
        const own = makeDelegate({ msg_id: "a1", mine: true, status: "read", text: "<b>x</b>", kind: "text" })
        const bubble = H.find(own, "chat.msg.a1")
        compare(bubble.mapToItem(own, bubble.width, 0).x, own.width)
        compare(H.findAll(own, "chat.msg.a1").length, 1)
        compare(H.find(own, "chat.play.a1"), null)
        compare(H.findAll(own, "chat.open.a1").length + H.findAll(own, "chat.download.a1").length, 0)
        const file = makeDelegate({ msg_id: "f1", kind: "file", file_name: "a.pdf", size: 2097152, progress: 0.456 })
        verify(H.find(file, "chat.download.f1") !== null)
        compare(H.find(file, "chat.play.f1"), null)
        const status = H.find(file, "chat.download.f1").parent.children[1].children[1]
        compare(status.text, "46% · 2.0 MB")
        file.downloaded = true
        compare(H.findAll(file, "chat.open.f1").length, 1)
        compare(H.find(file, "chat.download.f1"), null)
        const image = makeDelegate({ msg_id: "i1", kind: "image", img_width: 500, img_height: 2000 }, 1000)
        const box = H.find(image, "chat.open.i1").parent
        compare(box.implicitWidth, 320)
        compare(box.implicitHeight, 360)
        const noSize = makeDelegate({ msg_id: "i2", kind: "image" }, 300)
        const box2 = H.find(noSize, "chat.open.i2").parent
        compare(box2.implicitWidth, 194)
        compare(box2.implicitHeight, 200)
        verify(!H.find(noSize, "chat.open.i2").enabled)
    }

    function test_dayLabels_data() {
        const now = new Date(2024, 4, 15, 10, 0).getTime()
        return [
            { tag: "today", day: "2024-05-15", en: "Today", zh: "今天" },
            { tag: "yesterday", day: "2024-05-14", en: "Yesterday", zh: "昨天" },
            { tag: "tomorrow", day: "2024-05-16", en: "May 16", zh: "5月16日" },
            { tag: "this year", day: "2024-03-07", en: "March 7", zh: "3月7日" },
            { tag: "other year", day: "2023-03-07", en: "March 7, 2023", zh: "2023年3月7日" }
        ].map(r => Object.assign(r, { now: now }))
    }
    function test_dayLabels(data) {
        const s = createTemporaryObject(separatorComponent, testCase)
        compare(s.label(data.day, data.now), data.en)
        ui.language = "zh"
        compare(s.label(data.day, data.now), data.zh)
    }

    // Around a change of daylight-saving time a day may have 23 or 25 hours; it still counts as one.
    function test_dayLabelAcrossClockChange() {
        const s = createTemporaryObject(separatorComponent, testCase)
        for (const [now, day] of [[new Date(2024, 2, 31, 12).getTime(), "2024-03-30"],
                                  [new Date(2024, 9, 28, 12).getTime(), "2024-10-27"],
                                  [new Date(2024, 2, 11, 12).getTime(), "2024-03-10"]])
            compare(s.label(day, now), "Yesterday")
    }
}
