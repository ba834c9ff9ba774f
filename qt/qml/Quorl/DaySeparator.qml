import QtQuick
import QtQuick.Controls

// The date pill above the messages of one day: "Today", "Yesterday" or the date.
Item {
    id: separator

    required property string section

    // The pill text for a yyyy-MM-dd key; `now` (milliseconds) is the shared clock's time unless given,
    // so that a calling binding is evaluated again when the date changes.
    function label(day, now) {
        const parts = String(day).split("-")
        const d = new Date(Number(parts[0]), Number(parts[1]) - 1, Number(parts[2]))
        if (parts.length !== 3 || isNaN(d.getTime()))
            return String(day)
        const n = new Date(now === undefined ? Theme.now : now)
        const today = new Date(n.getFullYear(), n.getMonth(), n.getDate())
        // Rounded, so that a day of 23 or 25 hours still counts as one.
        const diff = Math.round((today.getTime() - d.getTime()) / 86400000)
        if (diff === 0)
            return qsTr("Today")
        if (diff === 1)
            return qsTr("Yesterday")
        const zh = ui.language === "zh"
        if (d.getFullYear() === today.getFullYear())
            return zh ? (d.getMonth() + 1) + "月" + d.getDate() + "日" : d.toLocaleDateString(Qt.locale("en_US"), "MMMM d")
        return zh ? d.toLocaleDateString(Qt.locale("zh_CN"), "yyyy年M月d日")
                  : d.toLocaleDateString(Qt.locale("en_US"), "MMMM d, yyyy")
    }

    width: ListView.view ? ListView.view.width : 0
    height: 40

    Label {
        anchors.centerIn: parent
        text: separator.label(separator.section)
        textFormat: Text.PlainText
        color: "#ffffff"
        font.pixelSize: Theme.textNote
        font.weight: Font.Medium
        topPadding: 4
        bottomPadding: 4
        leftPadding: 12
        rightPadding: 12
        background: Rectangle {
            radius: 12
            color: Theme.pill
        }
    }
}
