import QtQuick
import Tolvan.Widgets

// The core protocol's mark: a pill with a bolt, or the compact tag of the
// settings list.
Rectangle {
    id: root
    objectName: "orvix-badge"
    property bool compact: false
    implicitWidth: word.implicitWidth + (compact ? 8 : 20)
    implicitHeight: compact ? 14 : 18
    radius: height / 2
    color: "#1b2f66"
    Text {
        id: word
        anchors.centerIn: parent
        text: root.compact ? "ORVIX" : "\u26A1 ORVIX"
        textFormat: Text.PlainText
        color: "#9cc2ff"
        font.family: Theme.fontFamily
        font.pixelSize: root.compact ? 9.5 : 10
        font.bold: true
        font.letterSpacing: root.compact ? 0.4 : 0.6
    }
}
