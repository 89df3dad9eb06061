import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// A compact flat text button: its tap target is the underlined label, cut
// with an ellipsis when too long.
TvFocusRing {
    id: root
    property string label
    property var callback: null

    implicitWidth: control.implicitWidth
    implicitHeight: control.implicitHeight
    radius: 8

    KitButton {
        id: control
        anchors.fill: parent
        callback: root.callback
        Accessible.name: root.label
        background: Item {}
        contentItem: Text {
            text: root.label
            textFormat: Text.PlainText
            // Lighter than the muted text: 12 px over home's ring glow needs it to read 4.5:1.
            color: "#a3adc6"
            opacity: control.enabled ? 1 : 0.45
            font.family: Theme.fontFamily
            font.pixelSize: 12
            font.underline: true
            elide: Text.ElideRight
            maximumLineCount: 1
            verticalAlignment: Text.AlignVCenter
        }
    }
}
