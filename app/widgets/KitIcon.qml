import QtQuick
import Tolvan.Widgets

// A glyph icon by name ("back", "close", "chevron", "open_in_new", "check", the
// service kinds and the list's status marks),
// or an image asset when the name is a path.
Item {
    id: icon
    property string name
    property real size: 22
    property color color: Theme.white

    readonly property bool isAsset: name.indexOf("/") >= 0
    readonly property var glyphs: ({
        "back": "\u2190", "close": "\u2715", "chevron": "\u203a", "open_in_new": "\u2197",
        "check": "\u2713", "plus": "+", "person": "\u25cf", "groups": "\u25c9",
        "business": "\u25a3", "people": "\u25ce", "public": "\u2295", "dns": "\u25a4",
        "refresh": "\u21bb", "pause": "\u2016", "clock": "\u25f7", "cloud_off": "\u2601",
        "filter_list": "\u2261", "person_outline": "\u25cb", "people_outline": "\u25cc",
        "group": "\u25c9", "gift": "\u2740", "speed": "\u25d4", "build": "\u2692",
        "arrow_down": "\u25be", "referral": "\u2665", "card_off": "\u2298",
        "tune": "\u2637", "bolt": "\u26a1", "storefront": "\u2302", "credit_card": "\u25ad",
        "swap": "\u21c4", "inbox": "\u2709", "campaign": "\u2762", "vpn_lock": "\u229a",
        "lightbulb": "\u2600", "flag": "\u2691", "notifications_none": "\u25cd",
        "rocket": "\u27b6", "sell": "\u2736", "alarm": "\u25f4",
        "wifi_tethering_error": "\u26a0"
    })
    implicitWidth: size
    implicitHeight: size

    Text {
        anchors.centerIn: parent
        visible: !icon.isAsset
        text: icon.glyphs[icon.name] || ""
        textFormat: Text.PlainText
        color: icon.color
        font.pixelSize: icon.name === "chevron" ? icon.size * 1.4 : icon.size * 0.9
        font.bold: icon.name === "chevron"
    }
    Image {
        anchors.fill: parent
        visible: icon.isAsset
        source: icon.isAsset ? Kit.tinted(icon.name, icon.color) : ""
        sourceSize: Qt.size(icon.size * 2, icon.size * 2)
        fillMode: Image.PreserveAspectFit
    }
}
