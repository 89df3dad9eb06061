import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// A full-width checkout button, 48 high: filled in the accent colour or outlined.
TvFocusRing {
    id: root
    property string label
    property bool filled: true
    property var callback: null

    implicitHeight: 48
    radius: 12

    KitButton {
        id: control
        anchors.fill: parent
        callback: root.callback
        // What a screen reader announces.
        text: root.label
        background: Rectangle {
            radius: 12
            color: root.filled ? (control.down ? Theme.gradientStart : Theme.accentBlue)
                               : (control.down ? "#1affffff" : "transparent")
            border.width: root.filled ? 0 : 1
            border.color: Theme.accentLight
            opacity: control.enabled ? 1 : 0.45
        }
        contentItem: Text {
            text: root.label
            textFormat: Text.PlainText
            color: Theme.white
            elide: Text.ElideRight
            font.family: Theme.fontFamily
            font.pixelSize: 15
            font.weight: 600
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
}
