import QtQuick

// A shield outline, filled with a tick when `filled` (verified), drawn in the colour.
Canvas {
    id: shield
    property real size: 17
    property color color: "white"
    property bool filled: false
    implicitWidth: size
    implicitHeight: size
    onColorChanged: requestPaint()
    onFilledChanged: requestPaint()
    onVisibleChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const w = width, h = height
        ctx.beginPath()
        ctx.moveTo(w / 2, h * 0.06)
        ctx.lineTo(w * 0.88, h * 0.22)
        ctx.bezierCurveTo(w * 0.88, h * 0.62, w * 0.7, h * 0.84, w / 2, h * 0.96)
        ctx.bezierCurveTo(w * 0.3, h * 0.84, w * 0.12, h * 0.62, w * 0.12, h * 0.22)
        ctx.closePath()
        ctx.lineWidth = Math.max(w * 0.09, 1.2)
        ctx.strokeStyle = color
        ctx.fillStyle = color
        if (filled) {
            ctx.fill()
            ctx.beginPath()
            ctx.moveTo(w * 0.32, h * 0.5)
            ctx.lineTo(w * 0.46, h * 0.64)
            ctx.lineTo(w * 0.7, h * 0.38)
            ctx.strokeStyle = "#0a1220"
            ctx.stroke()
        } else {
            ctx.stroke()
        }
    }
}
