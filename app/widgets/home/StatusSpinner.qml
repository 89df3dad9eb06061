import QtQuick
import Tolvan.Widgets

// The status pieces' spinner: an open arc of the colour, stroke width 2, turning.
Item {
    id: spinner
    property color color: "white"
    property real size: 14
    implicitWidth: size
    implicitHeight: size

    Canvas {
        id: arc
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.lineWidth = 2
            ctx.lineCap = "round"
            ctx.strokeStyle = spinner.color
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, Math.max(width / 2 - 1, 0), 0, 1.5 * Math.PI)
            ctx.stroke()
        }
        EndlessTurn on rotation {
            duration: 1000
            active: spinner.visible
        }
    }
    onColorChanged: arc.requestPaint()
}
