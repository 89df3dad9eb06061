import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// One action of the home bar: an image or glyph in a 48×48 button with an
// optional count badge, inside the TV focus ring.
TvFocusRing {
    id: button
    property string image: ""
    property string glyph: ""
    property real imageSize: 28
    property int badge: 0
    // Counts above it show as the cap and "+".
    property int badgeCap: 99
    property string tooltip: ""
    property var callback: null
    radius: 24
    implicitWidth: 48
    implicitHeight: 48

    KitButton {
        id: control
        anchors.fill: parent
        callback: button.callback
        Accessible.name: button.tooltip
        KitToolTip {
            visible: control.hovered && button.tooltip.length > 0
            text: button.tooltip
        }
        background: Rectangle {
            radius: width / 2
            color: control.down ? "#33ffffff" : (control.hovered ? "#1affffff" : "transparent")
        }
        contentItem: Item {
            Image {
                anchors.centerIn: parent
                visible: button.image.length > 0
                width: button.imageSize
                height: button.imageSize
                source: button.image.length > 0 ? Kit.asset(button.image) : ""
                sourceSize: Qt.size(button.imageSize * 2, button.imageSize * 2)
                fillMode: Image.PreserveAspectFit
            }
            KitIcon {
                anchors.centerIn: parent
                visible: button.image.length === 0
                name: button.glyph
                size: 24
            }
            Rectangle {
                objectName: button.objectName + "Badge"
                visible: button.badge > 0
                x: parent.width - width - 6
                y: 6
                width: Math.max(16, badgeText.implicitWidth + 6); height: 16; radius: 8
                color: Theme.redAccent
                Text {
                    id: badgeText
                    objectName: button.objectName + "BadgeText"
                    anchors.centerIn: parent
                    text: button.badge > button.badgeCap ? button.badgeCap + "+" : String(button.badge)
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.pixelSize: 10
                    font.bold: true
                }
            }
        }
    }
}
