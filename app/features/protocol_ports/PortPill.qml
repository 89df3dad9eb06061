import QtQuick
import QtQuick.Layouts

// One slot: a lock when fixed, the port or range, the transports.
Rectangle {
    id: pill
    property var slot: ({port: "", proto: "", fixed: false})
    property bool highlighted: false
    property bool large: false
    readonly property bool lit: highlighted && !slot.fixed
    PortsTones { id: tones }
    implicitWidth: row.implicitWidth + (large ? 28 : 16)
    implicitHeight: row.implicitHeight + (large ? 16 : 8)
    radius: large ? 14 : 9
    color: lit ? Qt.rgba(0.31, 0.48, 1, 0.16) : tones.surface
    border.color: lit ? Qt.rgba(0.31, 0.48, 1, 0.7) : tones.outline
    border.width: 1
    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Text {
            visible: pill.slot.fixed === true
            text: "\u{1F512}"
            color: tones.muted
            font.pixelSize: pill.large ? 16 : 12
        }
        Text {
            text: pill.slot.port
            color: "white"
            font.family: "Raleway"
            font.bold: true
            font.pixelSize: pill.large ? 22 : 13
        }
        Text {
            text: pill.slot.proto
            color: pill.slot.fixed ? tones.muted : pill.lit ? tones.softAccent : tones.softText
            font.family: "Raleway"
            font.pixelSize: pill.large ? 13 : 10.5
        }
    }
}
