import QtQuick
import Tolvan.Widgets

// A round country flag: the flag of a two-letter code, of either case; any
// other code a plain dark disc.
Item {
    id: flag
    property string code
    property real size: 24
    readonly property bool known: code.length === 2
    readonly property string flagCode: known ? code.toLowerCase() : ""

    implicitWidth: size
    implicitHeight: size
    RoundFlag {
        visible: flag.known
        code: flag.flagCode
        size: flag.size
    }
    Rectangle {
        objectName: "np-flag-plain"
        visible: !flag.known
        width: flag.size
        height: flag.size
        radius: flag.size / 2
        color: "#17294a"
    }
}
