import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// A flat text button, regular weight, size 14.
TvFocusRing {
    id: root
    property string label
    property var callback: null

    implicitWidth: control.implicitWidth
    implicitHeight: Math.max(40, control.implicitHeight)
    radius: 18

    KitButton {
        id: control
        anchors.fill: parent
        callback: root.callback
        Accessible.name: root.label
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
