import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The outlined second button of a store offer: full width, at least 56 high;
// disabled without a callback (`callback`).
TvFocusRing {
    id: root
    property string label
    property var callback: null

    implicitHeight: Math.max(56, text.implicitHeight + 20)
    radius: 14

    KitButton {
        id: control
        anchors.fill: parent
        enabled: !!root.callback
        callback: root.callback
        background: Rectangle {
            radius: 14
            color: control.down ? "#1affffff" : "transparent"
            border.width: 1
            border.color: Theme.accentLight
            opacity: control.enabled ? 1 : 0.45
        }
        contentItem: Text {
            id: text
            text: root.label
            textFormat: Text.PlainText
            color: Theme.white
            opacity: control.enabled ? 1 : 0.45
            elide: Text.ElideRight
            font.family: Theme.fontFamily
            font.pixelSize: 15
            font.weight: 600
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
}
