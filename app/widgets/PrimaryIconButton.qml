import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// An icon button with a white icon of size 22 (a glyph name or an asset
// path); pressing records "ui_action" before calling back.
TvFocusRing {
    id: root
    property string icon: "back"
    property var callback: null
    property string tooltip: ""
    property color color: Theme.white

    implicitWidth: 48
    implicitHeight: 48
    radius: 24

    KitButton {
        id: control
        anchors.fill: parent
        callback: root.callback
        enabled: true
        beforeCallback: function() { Kit.recordUiAction("primary_icon_button") }
        Accessible.name: root.tooltip
        KitToolTip {
            visible: control.hovered && root.tooltip.length > 0
            text: root.tooltip
        }
        background: Rectangle {
            radius: width / 2
            color: control.down ? "#33ffffff" : (control.hovered ? "#1affffff" : "transparent")
        }
        contentItem: Item {
            KitIcon {
                anchors.centerIn: parent
                name: root.icon
                size: 22
                color: root.color
            }
        }
    }
}
