import QtQuick
import Tolvan.Widgets

// The header design's light band across the top of the page.
Rectangle {
    id: light
    objectName: "vpnTopLight"
    property string phase: "off"
    readonly property color tone: StatusTexts.phaseColor(phase)
    property real strength: phase === "on" ? 0.34 : phase === "off" ? 0.24 : 0.30
    Behavior on strength { NumberAnimation { duration: 500 } }
    height: 380
    enabled: false
    gradient: Gradient {
        GradientStop { position: 0; color: Qt.rgba(light.tone.r, light.tone.g, light.tone.b, light.strength) }
        GradientStop { position: 0.42; color: Qt.rgba(light.tone.r, light.tone.g, light.tone.b, light.strength * 0.35) }
        GradientStop { position: 1; color: Qt.rgba(light.tone.r, light.tone.g, light.tone.b, 0) }
    }
}
