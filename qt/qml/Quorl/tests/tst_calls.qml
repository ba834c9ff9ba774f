import QtQuick
import QtQuick.Controls
import QtTest
import Quorl
import "helpers.js" as H

// The call bar: what it shows in each call state, the texts of direct and group calls, the end reason, the
// error line, the buttons' operations, the mute toggle that always shows the controller's state, and the
// main page that holds the bar exactly while there is a call.
TestCase {
    id: testCase
    name: "CallOverlay"
    when: windowShown
    visible: true
    width: 700
    height: 300

    Component { id: barComponent; CallOverlay { width: 700 } }
    Component { id: pageComponent; MainPage { width: 900; height: 600 } }

    property var bar: null

    function init() {
        ui.reset()
        app.reset()
        app.page = "main"
        app.callCaller = "bob"
        app.callParticipants.setRows([{ username: "alice" }, { username: "bob" }])
    }

    function show(state, fields) {
        app.callState = state
        app.callLive = state === "connecting" || state === "active"
        for (const k in fields || {})
            app[k] = fields[k]
        bar = createTemporaryObject(barComponent, testCase)
        verify(bar)
        waitForRendering(bar)
    }
    function item(name) { return H.find(bar, name) }
    // The shown label whose text is `text`, or null.
    function label(text, root) {
        root = root || bar
        if (root.visible === false)
            return null
        if (root.text === text && root.objectName !== "call.state")
            return root
        const kids = root.children
        for (let i = 0; kids && i < kids.length; ++i) {
            const hit = label(text, kids[i])
            if (hit)
                return hit
        }
        return null
    }

    function test_states_data() {
        return [
            { tag: "ringing", state: "ringing", colour: "soft", incoming: true, row: false, stateText: "",
              live: false, close: false },
            { tag: "connecting", state: "connecting", colour: "bg", incoming: false, row: true,
              stateText: "Connecting…", live: true, close: false },
            { tag: "active", state: "active", colour: "bg", incoming: false, row: true, stateText: "In call",
              live: true, close: false },
            { tag: "ended", state: "ended", colour: "bg", incoming: false, row: true, stateText: "Call ended",
              live: false, close: true }
        ]
    }
    function test_states(data) {
        show(data.state)
        compare(bar.ringing, data.state === "ringing")
        compare(bar.ended, data.state === "ended")
        verify(Qt.colorEqual(bar.color, data.colour === "soft" ? Theme.soft : Theme.bg))
        compare(item("call.state").text, data.state)
        verify(!item("call.state").visible)
        compare(item("call.incoming").visible, data.incoming)
        compare(item("call.accept").visible, data.incoming)
        compare(item("call.reject").visible, data.incoming)
        compare(label("Incoming call from") !== null, data.incoming)
        compare(item("call.caller").text, "bob")
        compare(label("Call") !== null, data.row)
        compare(item("call.participants").visible, data.row)
        if (data.stateText !== "")
            verify(label(data.stateText) !== null)
        for (const other of ["Ringing", "Connecting…", "In call", "Call ended"]) {
            if (other !== data.stateText)
                compare(label(other), null, other)
        }
        compare(item("call.mute").visible, data.live)
        compare(item("call.hangup").visible, data.live)
        compare(item("call.close").visible, data.close)
        // No reason was given: no parentheses.
        compare(label("()"), null)
        verify(!item("call.error").visible)
        verify(item("call.debugTones") !== null)
    }

    function test_participants() {
        show("active")
        const list = item("call.participants")
        compare(list.count, 2)
        tryVerify(() => label("alice", list) !== null && label("bob", list) !== null)
        app.callParticipants.setRows([])
        compare(list.count, 0)
    }

    function test_groupTexts() {
        show("ringing", { callGroup: true })
        verify(label("Incoming group call from") !== null)
        compare(label("Incoming call from"), null)
        app.callState = "active"
        app.callLive = true
        verify(label("Group call") !== null)
        compare(label("Call"), null)
    }

    function test_emptyCaller() {
        show("ringing", { callCaller: "" })
        compare(item("call.caller").text, "")
        verify(label("Incoming call from") !== null)
        verify(item("call.accept").visible)
    }

    function test_endReason_data() {
        return ["hangup", "missed", "busy", "rejected", "answered_elsewhere", "failed", "ended", "in_call_elsewhere",
                "removed", "locked"].map(r => ({ tag: r, reason: r }))
    }
    function test_endReason(data) {
        show("ended", { callReason: data.reason })
        verify(label("(" + data.reason + ")") !== null)
        verify(Qt.colorEqual(item("call.state").parent.children[0].color, Theme.muted))
    }

    function test_errorLineInEveryState_data() {
        return ["ringing", "connecting", "active", "ended"].map(s => ({ tag: s, state: s }))
    }
    function test_errorLineInEveryState(data) {
        show(data.state, { callError: "microphone stopped" })
        verify(item("call.error").visible)
        compare(item("call.error").text, "microphone stopped")
    }

    function test_buttons() {
        show("ringing")
        mouseClick(item("call.accept"))
        mouseClick(item("call.reject"))
        compare(app.callsOf("acceptCall").length, 1)
        compare(app.callsOf("rejectCall").length, 1)
        // The bar changes only with the controller's state.
        verify(bar.ringing)
        app.callState = "active"
        app.callLive = true
        waitForRendering(bar)
        mouseClick(item("call.hangup"))
        compare(app.callsOf("hangup").length, 1)
        app.callState = "ended"
        app.callLive = false
        waitForRendering(bar)
        mouseClick(item("call.close"))
        compare(app.callsOf("dismissCall").length, 1)
    }

    // A click asks for the opposite of what is shown and the button goes back to the controller's state;
    // only the controller's answer changes it. Two clicks before an answer ask for the same value twice.
    function test_mute() {
        show("active")
        const mute = item("call.mute")
        compare(mute.text, "Mute")
        mouseClick(mute)
        mouseClick(mute)
        compare(app.callsOf("setMute"), [[true], [true]])
        verify(!mute.checked)
        compare(mute.text, "Mute")
        app.callMuted = true
        verify(mute.checked)
        compare(mute.text, "Unmute")
        mouseClick(mute)
        compare(app.callsOf("setMute")[2], [false])
        verify(mute.checked)
    }

    // The main page holds the bar above the conversation exactly while the controller knows of a call.
    function test_mainPageHoldsTheBar() {
        const page = createTemporaryObject(pageComponent, testCase)
        verify(page)
        waitForRendering(page)
        compare(H.find(page, "call.state"), null)
        app.callState = "ringing"
        tryVerify(() => H.find(page, "call.state") !== null)
        verify(H.find(page, "call.incoming").visible)
        app.callState = ""
        tryVerify(() => H.find(page, "call.state") === null)
    }
}
