import QtQuick
import QtQuick.Controls
import QtTest
import Quorl
import "helpers.js" as H

// The member picker (typed names, collecting, chips, list heights), the new group page, and the info panel
// for a direct chat and for a group, seen as its creator and as a member, active and left.
TestCase {
    id: testCase
    name: "Groups"
    when: windowShown
    visible: true
    width: 900
    height: 640

    Component { id: pickerComponent; MemberPicker { width: 360 } }
    Component { id: paneComponent; ChatPane { width: 900; height: 640 } }
    Component { id: newGroupComponent; NewGroupPage { width: 900; height: 640 } }

    function init() {
        ui.reset()
        app.reset()
        app.page = "main"
        app.connected = true
        app.username = "alice"
    }

    function find(name) { return H.find(H.rootOf(testCase.Window.window), name) || findChild(testCase, name) }

    function suggest(names) { app.newchatSuggestions = names.map(n => ({ username: n })) }

    function picker(props) {
        const p = createTemporaryObject(pickerComponent, testCase, Object.assign({
            fieldName: "picker.field", listName: "picker.list", rowPrefix: "picker.row.", chipPrefix: "picker.chip."
        }, props || {}))
        waitForRendering(p)
        return p
    }

    function test_typedNamesAndCollect_data() {
        return [
            { tag: "picked alice, ali left as its query", pick: [["ali", "alice"]], text: "ali", want: ["alice"] },
            { tag: "picked alice, bob typed", pick: [["ali", "alice"]], text: "bob", want: ["alice", "bob"] },
            { tag: "bob, bo typed", pick: [], text: "bob, bo", want: ["bob", "bo"] },
            { tag: "alice2 picked, alice typed", pick: [["", "alice2"]], text: "alice", want: ["alice2", "alice"] },
            { tag: "a typed name equal to a pick", pick: [["", "bob"]], text: " BOB ,carol", want: ["bob", "carol"] },
            { tag: "blanks, commas, repeats", pick: [], text: " , Dave,,dave , ", want: ["dave"] },
        ]
    }
    function test_typedNamesAndCollect(data) {
        const p = picker()
        for (const [query, name] of data.pick) {
            p.text = query
            p.toggle(name)
        }
        p.text = data.text
        compare(p.collect(), data.want)
    }

    function test_enterMakesChipsOfUsernamesOnly() {
        const p = picker({ isExcluded: (u) => u === "carol" })
        let accepted = 0
        p.accepted.connect(() => ++accepted)
        const field = find("picker.field")
        mouseClick(field)
        p.text = "Alice, BOB, carol, <b>x</b>"
        keyClick(Qt.Key_Return)
        compare(p.selected, ["alice", "bob"])
        compare(p.text, "<b>x</b>")  // not a username: kept where the person can see it
        verify(find("picker.chip.alice").visible)
        p.text = " , "
        keyClick(Qt.Key_Return)
        compare(accepted, 1)
        find("picker.chip.alice").clicked()
        compare(p.selected, ["bob"])
    }

    function test_suggestionsAreEscapedAndFiltered() {
        const p = picker()
        p.text = "al"
        suggest(["alice", "alfred", "<img src=x>", "Bad Name"])
        const list = find("picker.list")
        tryCompare(list, "count", 2)
        verify(find("picker.row.alice"))
        compare(p.highlight("a<b>", "<"), "a<b><font color=\"" + String(Theme.primary) + "\">&lt;</font></b>b&gt;")
        find("picker.row.alice").clicked()
        compare(p.selected, ["alice"])
        compare(p.text, "al")
    }

    function test_listHeights_data() {
        return [
            { tag: "5 of 240", max: 240, rows: 5, height: 230 },
            { tag: "6 of 240", max: 240, rows: 6, height: 240 },
            { tag: "4 of 200", max: 200, rows: 4, height: 184 },
            { tag: "5 of 200", max: 200, rows: 5, height: 200 },
        ]
    }
    function test_listHeights(data) {
        const p = picker({ listMaxHeight: data.max })
        p.text = "u"
        const names = []
        for (let i = 0; i < data.rows; ++i) names.push("user" + i)
        suggest(names)
        const list = find("picker.list")
        tryCompare(list, "height", data.height)
    }

    // A picked user's chip holds its 24 px avatar inside its 30 px pill, and a picked suggestion row is drawn
    // in the hover colour though the pointer is elsewhere: on the new group page and in the info panel.
    function test_chipsAndPickedRows_data() {
        return [
            { tag: "new group", field: "newgroup.members", row: "newgroup.suggestion.", chip: "newgroup.chip." },
            { tag: "info panel", field: "chat.addMemberName", row: "chat.addMemberSuggestion.", chip: "chat.addMemberChip." }
        ]
    }
    function test_chipsAndPickedRows(data) {
        if (data.tag === "new group")
            waitForRendering(createTemporaryObject(newGroupComponent, testCase))
        else
            openGroup(true, true, ["alice"])
        mouseMove(testCase, 1, 1)
        find(data.field).text = "ca"
        suggest(["carol", "cathy"])
        tryVerify(() => find(data.row + "carol") !== null && find(data.row + "cathy") !== null)
        const row = find(data.row + "carol")
        const other = find(data.row + "cathy")
        row.clicked()
        verify(!row.hovered)
        verify(Qt.colorEqual(row.background.color, Theme.hover), String(row.background.color))
        verify(Qt.colorEqual(other.background.color, "transparent"), String(other.background.color))

        const chip = find(data.chip + "carol")
        waitForRendering(chip)
        compare(chip.height, 30)
        const avatar = chip.contentItem.children[0]
        compare(avatar.size, 24)
        const top = avatar.mapToItem(chip, 0, 0).y
        verify(top >= 0 && top + avatar.height <= chip.height, "avatar at y " + top + " in a pill of " + chip.height)
    }

    function test_newGroupPageCreates() {
        const page = createTemporaryObject(newGroupComponent, testCase)
        waitForRendering(page)
        find("newgroup.name").text = " Team "
        const members = find("newgroup.members")
        mouseClick(members)
        members.text = "bob, carol"
        keyClick(Qt.Key_Return)
        compare(app.callsOf("createGroup").length, 0)
        verify(find("newgroup.chip.bob"))
        keyClick(Qt.Key_Return)  // the field is empty now
        compare(app.callsOf("createGroup"), [[" Team ", "bob,carol"]])
        find("newgroup.submit").clicked()
        compare(app.callsOf("createGroup").length, 2)
    }

    // A refused creation's error goes once the name or the members change; a new refusal shows again.
    function test_newGroupRefusalGoesWithAChange_data() {
        return [
            { tag: "name", change: () => { find("newgroup.name").text = "Team 2" } },
            { tag: "picked member", change: () => find("newgroup.chip.bob").clicked() },
            { tag: "typed member", change: () => { find("newgroup.members").text = "dave" } }
        ]
    }
    function test_newGroupRefusalGoesWithAChange(data) {
        const page = createTemporaryObject(newGroupComponent, testCase)
        waitForRendering(page)
        find("newgroup.name").text = "Team"
        const members = find("newgroup.members")
        mouseClick(members)
        members.text = "bob"
        keyClick(Qt.Key_Return)
        verify(find("newgroup.chip.bob"))
        find("newgroup.submit").clicked()
        app.newgroupError = "invalid argument: at most 50 members"
        compare(find("newgroup.error").text, "invalid argument: at most 50 members")
        data.change()
        compare(find("newgroup.error").text, "")
        verify(!find("newgroup.error").visible)
        app.newgroupError = ""
        find("newgroup.submit").clicked()
        app.newgroupError = "invalid argument: at most 50 members"
        compare(find("newgroup.error").text, "invalid argument: at most 50 members")
    }

    function openGroup(creator, active, members) {
        app.currentConvId = "g-0123456789abcdef0123456789abcdef"
        app.currentTitle = "Team"
        app.currentKind = "group"
        app.currentIsCreator = creator
        app.currentGroupActive = active
        app.memberModel.setRows(members.map(m => ({ username: m, removable: creator && m !== "alice" })))
        const pane = createTemporaryObject(paneComponent, testCase)
        find("chat.infoToggle").clicked()
        waitForRendering(pane)
        return pane
    }

    function test_infoPanelForAGroup_data() {
        return [
            { tag: "creator, active", creator: true, active: true, remove: true, add: true, leave: true },
            { tag: "member, active", creator: false, active: true, remove: false, add: false, leave: true },
            { tag: "creator, left", creator: true, active: false, remove: false, add: false, leave: false },
        ]
    }
    function test_infoPanelForAGroup(data) {
        openGroup(data.creator, data.active, ["alice", "bob", "carol"])
        compare(find("chat.removeMember.bob").visible, data.remove)
        verify(!find("chat.removeMember.alice").visible)
        compare(find("chat.addMember").visible, data.add)
        compare(find("chat.leave").enabled, data.leave)
        compare(find("chat.infoSubtitle").text, data.active ? "3 members" : "You left this group")
        if (data.remove) {
            find("chat.removeMember.bob").clicked()
            compare(app.callsOf("removeMember"), [["bob"]])
        }
    }

    // Where the panel's content fits, "Delete chat" sits at its bottom and the wheel moves nothing; in the
    // smallest window, with suggestions showing, the wheel over the panel scrolls its content until "Leave
    // group" and "Delete chat" are in view, and a click on Leave group asks for the confirmation.
    function test_infoPanelContentIsReachable_data() {
        return [
            { tag: "tall pane", width: 900, height: 640, suggestions: [], fits: true },
            { tag: "smallest window, suggestions showing", width: 420, height: 480,
              suggestions: ["alice", "alfred", "albert"], fits: false },
        ]
    }
    function test_infoPanelContentIsReachable(data) {
        const pane = openGroup(true, true, ["alice", "bob", "carol"])
        pane.width = data.width
        pane.height = data.height
        find("chat.addMemberName").text = "al"
        suggest(data.suggestions)
        tryCompare(find("chat.addMemberSuggestions"), "count", data.suggestions.length)
        waitForRendering(pane)
        // The panel stands right of its dividing line, as high as the line.
        const line = find("chat.infoDivider")
        const top = line.y
        const bottom = line.y + line.height
        const leave = find("chat.leave")
        const del = find("chat.delete")
        const topOf = (item) => item.mapToItem(pane, 0, 0).y
        const inView = (item) => topOf(item) >= top && topOf(item) + item.height <= bottom
        if (data.fits) {
            compare(topOf(del) + del.height + 6, bottom)
            mouseWheel(pane, line.x + 136, top + 100, 0, -120)
            wait(100)
            compare(topOf(del) + del.height + 6, bottom)
        } else {
            verify(!inView(leave))
            for (let notch = 0; notch < 12 && !inView(leave); ++notch) {
                mouseWheel(pane, line.x + 136, top + 100, 0, -120)
                wait(50)
            }
            tryVerify(() => inView(leave) && inView(del), 2000, "Leave group and Delete chat scrolled into the panel")
            // The members keep room for two of their rows meanwhile.
            verify(find("chat.members").height >= 2 * find("chat.members").contentHeight / 3)
        }
        tryVerify(() => { const y = topOf(leave); wait(20); return y === topOf(leave) })
        mouseClick(leave)
        tryVerify(() => find("leave.dialog") && find("leave.dialog").visible)
    }

    function test_addMembersSkipsMembersAndCountsPicks() {
        openGroup(true, true, ["alice", "bob"])
        const add = find("chat.addMember")
        compare(add.text, "Add")
        const field = find("chat.addMemberName")
        mouseClick(field)
        field.text = "carol"
        keyClick(Qt.Key_Return)
        compare(add.text, "Add")
        field.text = "dave, bob"
        keyClick(Qt.Key_Return)  // bob is a member: no chip
        verify(!find("chat.addMemberChip.bob"))
        compare(add.text, "Add 2 members")
        add.clicked()
        compare(app.callsOf("addMember"), [["carol"], ["dave"]])
        compare(add.text, "Add")
    }

    function test_infoPanelForADirectChat() {
        app.currentConvId = "bob"
        app.currentTitle = "bob"
        app.currentKind = "direct"
        const pane = createTemporaryObject(paneComponent, testCase)
        find("chat.infoToggle").clicked()
        waitForRendering(pane)
        compare(find("chat.infoSubtitle").text, "End-to-end encrypted chat")
        verify(!find("chat.members").visible)
        verify(!find("chat.leave").visible)
        verify(find("chat.delete").visible)
    }
}
