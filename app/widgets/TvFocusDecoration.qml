import QtQuick
import Tolvan.Widgets

// The focus ring: a 3-pixel border in the focus blue and a soft glow of the
// same blue, drawn in front of what it decorates.
Item {
    id: decoration
    // The name the layout check knows a focus ring by.
    objectName: "kitFocusDecoration"
    property real radius: 0
    readonly property int glowRadius: 14

    // The glow falls off outwards over the blur radius (plus a spread of 1).
    Repeater {
        model: 7
        Rectangle {
            readonly property real grow: 1 + index * 2
            x: -grow
            y: -grow
            width: decoration.width + 2 * grow
            height: decoration.height + 2 * grow
            radius: decoration.radius + grow
            color: "transparent"
            border.width: 2
            border.color: Qt.rgba(0x8f / 255, 0xb0 / 255, 1, 0.4 * Math.exp(-index * index / 12))
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: decoration.radius
        color: Qt.rgba(0x8f / 255, 0xb0 / 255, 1, 0.12)
        border.width: 3
        border.color: Theme.focusRing
    }
}
