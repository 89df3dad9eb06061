import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The kill switch holds traffic back while no VPN runs.
RowLayout {
    id: root
    objectName: "kill-switch-blocked-banner"
    spacing: 8
    Text {
        text: "\u26E8"
        textFormat: Text.PlainText
        color: Theme.redAccent
        font.pixelSize: 18
    }
    Text {
        id: caption
        Layout.maximumWidth: 300
        text: I18n.strings["kill_switch_blocked_indicator"] || "kill_switch_blocked_indicator"
        textFormat: Text.PlainText
        color: Theme.redAccent
        font.family: Theme.fontFamily
        font.pixelSize: 13
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
    }
    NoticeImpression {
        target: root
        reason: "kill_switch_blocked"
        severity: "error"
        presentation: "banner"
        identity: ["kill_switch_blocked"]
    }
}
