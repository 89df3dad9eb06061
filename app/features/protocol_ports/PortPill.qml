import QtQuick
import Tolvan.Widgets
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
        // A small padlock.
        Item {
            visible: pill.slot.fixed === true
            implicitWidth: pill.large ? 12 : 9
            implicitHeight: pill.large ? 16 : 12
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                y: 0
                width: parent.width * 0.7
                height: parent.height * 0.6
                radius: width / 2
                color: "transparent"
                border.color: tones.muted
                border.width: 2
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: parent.height * 0.55
                radius: 2
                color: tones.muted
            }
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
            font.pixelSize: pill.large ? 13 : 11
        }
    }
}
