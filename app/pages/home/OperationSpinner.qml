import QtQuick
import Tolvan.Widgets
import QtQuick.Controls

// An indeterminate progress ring over a track of its colour at 18 % opacity.
Item {
    id: root
    property real size: 20
    property real stroke: 2.2
    property color color: "#6F93FF"
    implicitWidth: size
    implicitHeight: size

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: root.stroke
        border.color: Qt.rgba(root.color.r, root.color.g, root.color.b, 0.18)
    }
    Canvas {
        id: arc
        anchors.fill: parent
        property color tint: root.color
        onTintChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.lineWidth = root.stroke
            ctx.lineCap = "round"
            ctx.strokeStyle = tint
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, width / 2 - root.stroke / 2, 0, Math.PI / 2)
            ctx.stroke()
        }
        EndlessTurn on rotation {
            duration: 1100
            active: arc.visible
        }
    }
}
