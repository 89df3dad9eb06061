import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// An action of the recurring-subscriptions page: filled or outlined, in red
// for destructive actions and blue otherwise.
TvFocusRing {
    id: root
    property string label
    property var callback: null
    property bool filled: false
    property bool destructive: false
    readonly property color accent: destructive ? Theme.redAccent : Theme.accentBlue

    implicitWidth: control.implicitWidth
    implicitHeight: 36
    radius: 18

    KitButton {
        id: control
        anchors.fill: parent
        callback: root.callback
        Accessible.name: root.label
        leftPadding: 16
        rightPadding: 16
        background: Rectangle {
            radius: 18
            color: root.filled ? root.accent : "transparent"
            border.width: root.filled ? 0 : 1
            border.color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.7)
            opacity: control.enabled ? (control.down ? 0.8 : 1) : 0.5
        }
        contentItem: Text {
            text: root.label
            textFormat: Text.PlainText
            color: root.filled ? Theme.white : root.accent
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.weight: 600
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
}
