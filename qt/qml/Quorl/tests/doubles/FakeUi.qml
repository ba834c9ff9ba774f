import QtQuick

// Stands in for the settings object `ui`: the same members, with a language switch that installs the
// module's real catalogues through the test support object.
QtObject {
    property string theme: "blue"
    property bool followSystem: false
    property string language: "zh"
    readonly property string appName: "tessik"
    property bool systemDark: false

    onLanguageChanged: testSupport.installLanguage(language)

    function reset() {
        theme = "blue"
        followSystem = false
        systemDark = false
        language = "en"
    }
}
