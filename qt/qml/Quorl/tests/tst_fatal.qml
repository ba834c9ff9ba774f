import QtQuick
import QtTest
import Quorl
import "helpers.js" as H

// The fatal window: the width rule of its column, the message unchanged as plain text in the danger colour,
// the primary Quit button, and the theme and language followed live.
TestCase {
    id: testCase
    name: "FatalWindow"
    when: windowShown

    Component { id: fatalComponent; FatalWindow {} }

    property var window: null

    function find(name) { return H.find(H.rootOf(window), name) }

    function init() {
        ui.reset()
        window = createTemporaryObject(fatalComponent, testCase)
        verify(window)
        waitForRendering(window.contentItem)
    }
    function cleanup() {
        ui.reset()
    }

    function test_columnWidth_data() {
        return [
            { tag: "narrow", width: 400, column: 352 },
            { tag: "at the limit", width: 528, column: 480 },
            { tag: "wide", width: 800, column: 480 }
        ]
    }
    function test_columnWidth(data) {
        window.width = data.width
        tryCompare(find("fatal.error"), "width", data.column)
    }

    function test_messageAndQuit() {
        const label = find("fatal.error")
        compare(label.text, fatalMessage)
        compare(label.textFormat, Text.PlainText)
        verify(Qt.colorEqual(label.color, Theme.danger))
        const quit = find("fatal.quit")
        compare(quit.kind, "primary")
        compare(quit.text, "Quit")
        compare(find("fatal.heading").text, "tessik cannot start")
        verify(Qt.colorEqual(window.color, Theme.bg))
    }

    function test_followsThemeAndLanguage() {
        ui.theme = "dark"
        verify(Qt.colorEqual(window.color, "#17212b"))
        verify(Qt.colorEqual(find("fatal.error").color, Theme.danger))
        ui.language = "zh"
        compare(find("fatal.quit").text, "退出")
        compare(find("fatal.heading").text, "tessik 无法启动")
    }
}
