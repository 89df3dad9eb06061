import QtQuick
import Tolvan.Widgets

// A selectable rounded label.
TvFocusable {
    id: chip
    property bool selected: false
    PortsTones { id: tones }
    radius: 16
    label: text
    Rectangle {
        implicitWidth: chipLabel.implicitWidth + 24
        implicitHeight: 34
        radius: 17
        color: chip.selected ? Qt.rgba(0.31, 0.48, 1, 0.25) : tones.surface
        border.color: chip.selected ? tones.accent : tones.outline
        Text {
            id: chipLabel
            anchors.centerIn: parent
            text: chip.text
            color: chip.selected ? "white" : tones.softText
            font.family: "Raleway"
            font.bold: chip.selected
            font.pixelSize: 13
        }
        MouseArea { anchors.fill: parent; onClicked: chip.activate() }
    }
}
