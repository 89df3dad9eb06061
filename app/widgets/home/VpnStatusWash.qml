import QtQuick
import Tolvan.Widgets

// The accent design's radial wash behind the page, centred a little above the middle.
Canvas {
    id: wash
    objectName: "vpnStatusWash"
    property string phase: "off"
    property color tone: StatusTexts.phaseColor(phase)
    property real strength: phase === "on" ? 0.26 : phase === "off" ? 0.16 : 0.20
    Behavior on tone { ColorAnimation { duration: 500 } }
    Behavior on strength { NumberAnimation { duration: 500 } }
    onToneChanged: requestPaint()
    onStrengthChanged: requestPaint()
    enabled: false
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const cx = width / 2, cy = height / 2 * (1 - 0.38)
        const radius = 0.95 * Math.min(width, height) / 2 * 1.0 + 0.95 * Math.abs(width - height) / 4
        const g = ctx.createRadialGradient(cx, cy, 0, cx, cy, Math.max(radius, 1))
        g.addColorStop(0, Qt.rgba(tone.r, tone.g, tone.b, strength))
        g.addColorStop(1, Qt.rgba(tone.r, tone.g, tone.b, 0))
        ctx.fillStyle = g
        ctx.fillRect(0, 0, width, height)
    }
}
