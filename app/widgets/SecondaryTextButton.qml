import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// A flat text button, regular weight, size 14. A glyph label ("✕", "↑")
// takes `tooltip` as its hover text and its name for screen readers.
TvFocusRing {
    id: root
    property string label
    property string tooltip: ""
    property var callback: null

    implicitWidth: control.implicitWidth
    implicitHeight: Math.max(40, control.implicitHeight)
    radius: 18

    KitButton {
        id: control
        anchors.fill: parent
        callback: root.callback
        Accessible.name: root.tooltip.length > 0 ? root.tooltip : root.label
        KitToolTip {
            visible: control.hovered && root.tooltip.length > 0
            text: root.tooltip
        }
        leftPadding: 12
        rightPadding: 12
        background: Rectangle {
            radius: 18
            color: control.down ? "#1affffff" : "transparent"
        }
        contentItem: Text {
            text: root.label
            textFormat: Text.PlainText
            color: Theme.white
            opacity: control.enabled ? 1 : 0.45
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.weight: 400
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
}
