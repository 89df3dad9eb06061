import QtQuick
import Tolvan.Widgets

// A country's round flag stand-in: its two-letter code on a disc of a colour
// of its own, dark enough for the white code to read at 4.5:1 in any hue.
Rectangle {
    id: flag
    property string code
    property real size: 15

    objectName: "round-flag-" + code
    implicitWidth: size
    implicitHeight: size
    radius: size / 2
    color: Qt.hsla(((code.charCodeAt(0) || 0) * 31 + (code.charCodeAt(1) || 0) * 7) % 360 / 360,
                   0.55, 0.30, 1)
    border.width: 1
    border.color: "#33ffffff"
    Text {
        anchors.centerIn: parent
        text: flag.code.toUpperCase()
        textFormat: Text.PlainText
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: Math.max(6, flag.size * 0.42)
        font.bold: true
    }
}
