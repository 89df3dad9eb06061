import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The speed limit the owner set on a share, under a friend's VPN.
RowLayout {
    id: line
    property string serviceId
    property string text
    objectName: "shared-vpn-speed-limit-" + serviceId
    spacing: 6
    KitIcon { name: "speed"; size: 12; color: "#8da3c8" }
    Text {
        Layout.fillWidth: true
        text: line.text
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        color: "#8da3c8"
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
}
