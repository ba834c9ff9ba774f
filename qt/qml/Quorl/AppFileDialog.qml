import QtQuick
import QtQuick.Dialogs

// The file-open dialog in the program's colours. Where the platform has no dialog of its own, Qt draws one
// inside the window, in the window's palette; some of its parts read that palette in a way that leaves them
// unreadable in our colours, and are given theirs when the dialog opens:
// - the path bar is a box without a fill of its own, white whatever the palette, under text in the window's
//   text colour (near-white in the dark palette); it gets the input fields' fill, and its border and
//   separators the muted colour;
// - the current row, and the entry under the pointer in the filter's list, are only tinted, yet their text
//   takes the colour meant for text on the full accent fill (white in the light palettes, near-black in the
//   dark one): they keep the normal text colour;
// - the filter's arrow is drawn in the separator colour, which hardly differs from the field it sits on: it
//   gets the muted colour;
// - Open and Cancel are filled like the bar they sit on, so that they do not look like buttons: they get the
//   soft buttons' fill.
FileDialog {
    id: dialog

    onVisibleChanged: if (visible) colourParts()
    // Qt hands the dialog it draws to the window, where it would outlive the page, sheet or pane that opened it
    // (and stay open over the unlock page after a lock): it closes with its owner.
    Component.onDestruction: close()

    function findIn(item, test) {
        if (!item)
            return null
        if (test(item))
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const hit = findIn(item.children[i], test)
            if (hit)
                return hit
        }
        return null
    }

    function colourParts() {
        const window = dialog.parentWindow as Window
        const list = window ? findIn(window.contentItem.parent,
                                     o => o.objectName === "fileDialogListView" && o.visible) : null
        if (!list)
            return
        const frame = list.parent
        list.palette.highlightedText = Qt.binding(() => Theme.fg)
        const filter = findIn(frame, o => o.indicator !== undefined && o.displayText !== undefined)
        if (filter) {
            filter.palette.dark = Qt.binding(() => Theme.muted)
            filter.palette.highlightedText = Qt.binding(() => Theme.fg)
        }
        const buttons = findIn(frame, o => o.buttonLayout !== undefined && o.standardButtons !== undefined)
        if (buttons)
            buttons.palette.button = Qt.binding(() => Theme.soft)
        const pathBar = findIn(frame, o => o.upButton !== undefined && o.textField !== undefined)
        if (pathBar) {
            pathBar.background.color = Qt.binding(() => Theme.field)
            pathBar.palette.button = Qt.binding(() => Theme.muted)
        }
        if (!filter || !buttons || !pathBar)
            console.warn("AppFileDialog: a part of Qt's file dialog was not found; it keeps Qt's colours")
    }
}
