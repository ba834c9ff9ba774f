pragma Singleton
import QtQuick

// The names of the pages (app.page) and of the sheets over the main page (app.subPage), as the controller
// gives them. Screens compare against these, never against texts of their own.
QtObject {
    readonly property string welcome: "welcome"
    readonly property string server: "server"
    readonly property string register: "register"
    readonly property string login: "login"
    readonly property string setPassword: "setpw"
    readonly property string unlock: "unlock"
    readonly property string wiped: "wiped"
    readonly property string main: "main"

    readonly property string noSheet: ""
    readonly property string newChat: "newchat"
    readonly property string newGroup: "newgroup"
    readonly property string devices: "devices"
    readonly property string settings: "settings"
}
