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
        "back": "\u2190", "close": "\u2715", "download": "\u2913", "chevron": "\u203a", "open_in_new": "\u2197",
        "check": "\u2713", "plus": "+", "person": "\u25cf", "groups": "\u25c9",
        "business": "\u25a3", "people": "\u25ce", "public": "\u2295", "globe": "\u2295", "dns": "\u25a4",
        "refresh": "\u21bb", "pause": "\u2016", "clock": "\u25f7", "cloud_off": "\u2601",
        "filter_list": "\u2261", "person_outline": "\u25cb", "people_outline": "\u25cc",
        "group": "\u25c9", "gift": "\u2740", "speed": "\u25d4", "build": "\u2692",
        "arrow_down": "\u25be", "referral": "\u2665", "card_off": "\u2298",
        "tune": "\u2637", "bolt": "\u26a1", "storefront": "\u2302", "credit_card": "\u229f",
        "swap": "\u21c4", "inbox": "\u2709", "campaign": "\u2762", "vpn_lock": "\u229a",
        "lightbulb": "\u2600", "flag": "\u2691", "notifications_none": "\u25cd",
        "rocket": "\u27b6", "sell": "\u2736", "alarm": "\u25f4",
        "wifi_tethering_error": "\u26a0",
        "swap_horiz": "\u21c4", "autorenew": "\u27f3", "place": "\u25ce",
        "build_circle": "\u2692", "alt_route": "\u21c9", "phonelink_setup": "\u2699",
        "support_agent": "\u260e", "sync_problem": "\u21ba", "wifi_off": "\u2300",
        "hourglass_top": "\u25f7", "hourglass_bottom": "\u25f4", "help_outline": "?", "logout": "\u21e5",
        "error_outline": "!", "check_circle": "\u2714", "verified": "\u2714",
        "healing": "\u271a", "auto_fix": "\u2726", "chat_bubble": "\u2709",
        "expand_less": "\u25b4", "expand_more": "\u25be", "shopping_bag": "\u229e",
        "priority_high": "!", "thumb_up": "\u261d", "cancel": "\u2715",
        "remove": "\u2212", "lock": "\u25a3", "language": "\u2295",
        "battery": "\u25ae", "eco": "\u2618", "bedtime": "\u263e",
        "monitor_heart": "\u2661", "analytics": "\u2586", "delete": "\u2716",
        "content_copy": "\u25f0", "power": "\u2609", "search": "\u2315", "shield": "\u25c8",
        "wifi": "\u224b", "cellular": "\u2586", "play": "\u25b6", "home": "\u2302"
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
