pragma Singleton
import QtQuick

// Every icon of the interface as SVG path data on a 24 x 24 view box, meant to be stroked at about 1.8 units
// with round caps and joins (only "play" is drawn filled).
QtObject {
    // A full circle as two half arcs; ends with a blank so that further commands can follow it.
    function circle(cx, cy, r) {
        return "M" + (cx - r) + " " + cy + " a" + r + " " + r + " 0 1 0 " + (2 * r) + " 0 a" + r + " " + r
                + " 0 1 0 " + (-2 * r) + " 0 "
    }

    readonly property var paths: ({
        "menu": "M4 6.5h16M4 12h16M4 17.5h16",
        "search": circle(10.5, 10.5, 6.5) + "M15.3 15.3L20 20",
        "phone": "M5.6 3.5h2.9l1.5 4-1.9 1.4c1.2 2.6 3.3 4.7 5.9 5.9l1.4-1.9 4 1.5v2.9a2 2 0 0 1-2.1 2.1"
                 + "C10.6 18.9 5.1 13.4 3.5 5.6a2 2 0 0 1 2.1-2.1z",
        "panel": "M5 4h14a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2zM15.5 4v16",
        "more": circle(12, 5.5, 0.9) + circle(12, 12, 0.9) + circle(12, 18.5, 0.9),
        "smile": circle(12, 12, 9) + "M8.2 14.2c1.9 2.4 5.7 2.4 7.6 0M9 9.4v.6M15 9.4v.6",
        "send": "M20.5 3.5L10.2 13.8M20.5 3.5l-6.3 17.2-4-6.9-6.9-4z",
        "attach": "M19.5 11.4l-7.8 7.8a4.9 4.9 0 0 1-6.9-6.9l8.3-8.3a3.3 3.3 0 0 1 4.6 4.6l-8.3 8.3"
                  + "a1.6 1.6 0 0 1-2.3-2.3l7.6-7.6",
        "mic": "M12 3a3 3 0 0 1 3 3v5.5a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3zM5.5 11.5a6.5 6.5 0 0 0 13 0M12 18v3M8.5 21h7",
        "lock": "M6.5 10.5h11a1.5 1.5 0 0 1 1.5 1.5v7.5a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 5 19.5V12"
                + "a1.5 1.5 0 0 1 1.5-1.5zM8 10.5V7.5a4 4 0 0 1 8 0v3M12 14.5v2.5",
        "quit": "M10 4h8a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-8M15 12H3.5M7.5 8l-4 4 4 4",
        "gear": circle(12, 12, 3.2) + "M12 3v3M12 18v3M3 12h3M18 12h3M5.6 5.6l2.1 2.1M16.3 16.3l2.1 2.1"
                + "M5.6 18.4l2.1-2.1M16.3 7.7l2.1-2.1",
        "user": circle(12, 8, 4) + "M4.5 20.5a7.5 7.5 0 0 1 15 0",
        "group": circle(9, 8.5, 3.5) + "M2.5 20a6.5 6.5 0 0 1 13 0M15.5 5.2a3.5 3.5 0 0 1 0 6.6M18 13.8a6.5 6.5 0 0 1 3.5 6.2",
        "device": "M4 4h16a1 1 0 0 1 1 1v10.5a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1zM12 16.5V20M8 20h8",
        "close": "M6 6l12 12M18 6L6 18",
        "back": "M15 5l-7 7 7 7",
        "pencil": "M4 20l1.1-4.6L15.6 4.9a2.1 2.1 0 0 1 3 3L8.1 18.4zM13.6 6.9l3 3",
        "leave": "M14 4H6a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h8M9.5 12H21M17 8l4 4-4 4",
        "key": circle(7.5, 15.5, 4.5) + "M10.7 12.3L20 3M16.2 6.8l2.5 2.5M13.8 9.2l2 2",
        "shield": "M12 3l7.5 2.8v5.6c0 4.6-3.1 8.3-7.5 9.6-4.4-1.3-7.5-5-7.5-9.6V5.8z",
        "check": "M5 12.5l4.5 4.5L19 7.5",
        "checkA": "M2.5 12.5l4.5 4.5L16.5 7.5",
        "checkB": "M10.6 16.1l.9.9L21 7.5",
        "clock": circle(12, 12, 9) + "M12 7v5l3.5 2",
        "download": "M12 4v11M7.5 10.5L12 15l4.5-4.5M5 20h14",
        "play": "M8 5.3v13.4a.8.8 0 0 0 1.2.7l10.4-6.7a.8.8 0 0 0 0-1.4L9.2 4.6A.8.8 0 0 0 8 5.3z",
        "pause": "M9 5.5v13M15 5.5v13",
        "file": "M6 3h8l5 5v12a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zM14 3v5h5",
        "trash": "M4 6.5h16M9.5 6.5v-2a1 1 0 0 1 1-1h3a1 1 0 0 1 1 1v2M6.5 6.5l.9 12.6a1.5 1.5 0 0 0 1.5 1.4h6.2"
                 + "a1.5 1.5 0 0 0 1.5-1.4l.9-12.6M10 10.5v6M14 10.5v6",
        "plus": "M12 5v14M5 12h14",
        "minus": "M5 12h14"
    })
}
