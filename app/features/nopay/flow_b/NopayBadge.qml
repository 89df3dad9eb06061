import QtQuick
import Tolvan.Widgets

// A small green pill with bold, slightly spaced text.
Rectangle {
    id: badge
    property string text
    implicitWidth: label.implicitWidth + 14
    implicitHeight: 20
    radius: 10
    color: "#1f6FD39B"
    border.color: "#6FD39B"
    border.width: 1
    Text {
        id: label
        anchors.centerIn: parent
        text: badge.text
        textFormat: Text.PlainText
        color: "#6FD39B"
        font.family: Theme.fontFamily
        font.pixelSize: 10
        font.bold: true
        font.letterSpacing: 0.6
    }
}
