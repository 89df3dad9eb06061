import QtQuick

// The ring design's green glow behind the connect control while on; it fades out otherwise.
Item {
    id: glow
    property string phase: "off"
    property real ringSize: 0
    readonly property real art: Math.max(ringSize - 64, 0)
    property real level: phase === "on" ? 1 : 0
    Behavior on level { NumberAnimation { duration: 400 } }
    enabled: false
    // The outer shadow: rings of fading green beyond the disc.
    Repeater {
        model: 4
        Rectangle {
            required property int index
            anchors.centerIn: parent
            width: glow.art * (0.96 + 0.03) + (index + 1) * 0.04 * glow.art
            height: width
            radius: width / 2
            color: Qt.rgba(0x3d / 255, 0xdc / 255, 0x84 / 255, glow.level * 0.38 * 0.25 / (index + 1))
        }
    }
    Rectangle {
        objectName: "vpnRingGlow"
        anchors.centerIn: parent
        width: 0.96 * glow.art
        height: width
        radius: width / 2
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0; color: Qt.rgba(0x3d / 255, 0xdc / 255, 0x84 / 255, glow.level * 0.05) }
            GradientStop { position: 0.5; color: Qt.rgba(0x3d / 255, 0xdc / 255, 0x84 / 255, glow.level * 0.2) }
            GradientStop { position: 1; color: Qt.rgba(0x3d / 255, 0xdc / 255, 0x84 / 255, glow.level * 0.05) }
        }
    }
}
