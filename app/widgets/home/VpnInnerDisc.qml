import QtQuick
import Tolvan.Widgets

// The header design's disc behind the connect control.
Item {
    id: disc
    property string phase: "off"
    property real ringSize: 0
    readonly property color tone: StatusTexts.phaseColor(phase)
    enabled: false
    Rectangle {
        objectName: "vpnInnerDisc"
        anchors.centerIn: parent
        width: 0.86 * Math.max(disc.ringSize - 64, 0)
        height: width
        radius: width / 2
        color: Qt.rgba(disc.tone.r, disc.tone.g, disc.tone.b,
                       disc.phase === "on" ? 0.2 : disc.phase === "off" ? 0.1 : 0.12)
        Behavior on color { ColorAnimation { duration: 500 } }
    }
}
