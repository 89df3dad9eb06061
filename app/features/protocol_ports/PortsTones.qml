import QtQuick
import Tolvan.Widgets

// The tones of the ports screens; a status tone carries meaning.
QtObject {
    readonly property color page: "#0a1225"
    readonly property color card: "#111d36"
    readonly property color surface: "#172849"
    readonly property color outline: "#263a63"
    readonly property color accent: "#4f7bff"
    readonly property color softAccent: "#8fa9ff"
    readonly property color softText: "#9fb2d6"
    // Reads at 4.5:1 on the cards and surfaces.
    readonly property color muted: "#8192b8"
    readonly property color positive: "#4cd787"
    readonly property color warning: "#ffc56b"
    readonly property color error: "#ff7a7a"

    function of(name) {
        switch (name) {
        case "accent": return accent
        case "softAccent": return softAccent
        case "softText": return softText
        case "muted": return muted
        case "positive": return positive
        case "warning": return warning
        case "error": return error
        default: return outline
        }
    }
    // What an impression reports for a notice of this tone.
    function severity(name, softIsWarning) {
        if (name === "error") return "error"
        if (name === "warning" || (softIsWarning && name === "softAccent")) return "warning"
        return "info"
    }
}
