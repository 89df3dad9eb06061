import QtQuick
import Tolvan.Widgets

// A small turning ring for the trial's busy buttons and pending chips.
Item {
    id: spinner
    property real size: 20
    property color color: Theme.white
    implicitWidth: size
    implicitHeight: size

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: Math.max(1.5, spinner.size / 10)
        border.color: Qt.rgba(spinner.color.r, spinner.color.g, spinner.color.b, 0.3)
    }
    Item {
        anchors.fill: parent
        EndlessTurn on rotation {
            duration: 900
            active: spinner.visible
        }
        Rectangle {
            readonly property real dot: Math.max(3, spinner.size / 4)
            x: (spinner.size - dot) / 2
            y: 0
            width: dot
            height: dot
            radius: dot / 2
            color: spinner.color
        }
    }
}
