import QtQuick

// The wallpaper of the conversation area: the palette's vertical gradient under a faint tiled doodle.
Rectangle {
    gradient: Gradient {
        GradientStop { position: 0; color: Theme.chatA }
        GradientStop { position: 1; color: Theme.chatB }
    }

    Image {
        anchors.fill: parent
        fillMode: Image.Tile
        smooth: true
        source: Theme.dark ? "qrc:/resources/pattern_light_ink.png" : "qrc:/resources/pattern_dark_ink.png"
        opacity: Theme.dark ? 1.3 * Theme.patternOpacity : 1.1 * Theme.patternOpacity
    }
}
