import QtQuick
import Tolvan.Widgets

// A protocol that does not carry IPv6.
Rectangle {
    objectName: "no-ipv6-badge"
    implicitWidth: label.implicitWidth + 14
    implicitHeight: 18
    radius: 9
    color: "#2a2f45"
    Text {
        id: label
        anchors.centerIn: parent
        text: "\u2298 " + (I18n.strings["protocol_ipv6_unsupported_badge"] || "protocol_ipv6_unsupported_badge")
        textFormat: Text.PlainText
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 10
    }
}
