pragma Singleton
import QtQuick

// The controller operations whose core command is not answered yet, or whose screens have not landed.
// Their controls are disabled (or hidden) with the notice "Not available yet", never a click that does
// nothing; each feature takes its operations off this list as it lands.
QtObject {
    property var pending: []

    function available(command) { return pending.indexOf(command) < 0 }
}
