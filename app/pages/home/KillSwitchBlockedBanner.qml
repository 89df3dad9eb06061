import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The kill switch holds traffic back while no VPN runs.
RowLayout {
    id: root
    objectName: "kill-switch-blocked-banner"
    spacing: 8
    // An outlined shield.
    Canvas {
        implicitWidth: 18
        implicitHeight: 20
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.lineWidth = 1.8
            ctx.lineJoin = "round"
            ctx.strokeStyle = Theme.redAccent
            ctx.beginPath()
            ctx.moveTo(9, 1.5)
            ctx.lineTo(16.5, 4.5)
            ctx.quadraticCurveTo(16.5, 14, 9, 18.5)
            ctx.quadraticCurveTo(1.5, 14, 1.5, 4.5)
            ctx.closePath()
            ctx.stroke()
        }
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
