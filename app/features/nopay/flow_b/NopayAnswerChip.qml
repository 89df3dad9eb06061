import QtQuick
import Tolvan.Widgets

// A small rounded pill, 24 high, with one answer.
Rectangle {
    id: chip
    property string text
    implicitWidth: label.implicitWidth + 20
    implicitHeight: 24
    radius: 12
    color: "#14213b"
    border.color: "#1C2E4E"
    Text {
        id: label
        anchors.centerIn: parent
        text: chip.text
        textFormat: Text.PlainText
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
}
