import QtQuick
import QtQuick.Controls

// One error line in the danger colour; takes no room while empty. Error texts are never read as markup.
Label {
    wrapMode: Text.Wrap
    color: Theme.danger
    font.pixelSize: Theme.textNote
    textFormat: Text.PlainText
    visible: text !== ""
}
