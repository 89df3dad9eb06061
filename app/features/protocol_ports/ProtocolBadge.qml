import QtQuick
import Tolvan.Widgets

// A protocol's monogram on its two-colour square, dark enough for the white
// letters to read.
Rectangle {
    id: badge
    property string kind: "orvix"
    property real size: 44
    readonly property var look: ({
        orvix: ["X", "#7040e0", "#3d63e0"], tolvan: ["T", "#137a71", "#1565c0"],
        vless: ["V", "#3d7bff", "#2a4fd8"], vlessXhttp: ["V2", "#5b6cff", "#3a3fc8"],
        hysteria: ["H2", "#c2410c", "#b02e1f"], wireguard: ["WG", "#e5484d", "#b22a35"],
        openvpn: ["O", "#f5a524", "#d9770b"], shadowsocks: ["SS", "#7c8ba8", "#55627e"],
        vmess: ["Vm", "#22b8cf", "#1287a8"], lightway: ["LW", "#14b8a6", "#0f766e"],
        ikev2: ["IK", "#8c96ab", "#5f6980"]
    })[kind] || ["?", "#55627e", "#55627e"]
    width: size
    height: size
    radius: size * 0.3
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: badge.look[1] }
        GradientStop { position: 1; color: badge.look[2] }
    }
    Text {
        anchors.centerIn: parent
        text: badge.look[0]
        color: "white"
        font.family: "Raleway"
        font.bold: true
        font.pixelSize: badge.size * (badge.look[0].length > 1 ? 0.34 : 0.42)
    }
}
