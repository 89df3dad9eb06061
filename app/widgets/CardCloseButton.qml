import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The close button of a dismissible card. `key` names the icon button.
TvFocusRing {
    id: root
    property var callback: null
    property real size: 32
    property string key: ""

    implicitWidth: size
    implicitHeight: size
    radius: size / 2

    KitButton {
        id: control
        objectName: root.key
        anchors.fill: parent
        callback: root.callback
        Accessible.name: I18n.strings["close"] || ""
        KitToolTip {
            visible: control.hovered
            text: I18n.strings["close"] || ""
        }
        background: Rectangle {
            radius: width / 2
            color: control.hovered ? "#1affffff" : "transparent"
        }
        contentItem: Item {
            KitIcon {
                anchors.centerIn: parent
                name: "close"
                size: 18
                color: Theme.muted
                opacity: control.enabled ? 1 : 0.45
            }
        }
    }
}
