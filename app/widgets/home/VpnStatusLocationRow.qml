import QtQuick
import Tolvan.Widgets

// One centred status line under the location heading (the accent design):
// a dot, or a spinner while busy, then the status, the connected time while
// on and the address. Rebuilt every second while on, so the time moves.
Item {
    id: row
    // "off", "connecting", "on" or "disconnecting"
    property string phase: "off"
    property string address: ""
    // The connected time as the connection clock gives it ("m:ss").
    property string connectedTime: ""
    readonly property bool busy: phase === "connecting" || phase === "disconnecting"
    readonly property color tint: phase === "on" ? "#3ddc84" : busy ? "#9db8f2" : "#ffb454"
    property int tick: 0

    function statusText() {
        const t = I18n.strings
        if (phase === "on") return t["vpn_status_connected"] || "vpn_status_connected"
        if (phase === "connecting") return t["connect_label_busy_connecting"] || "connect_label_busy_connecting"
        if (phase === "disconnecting")
            return t["connect_label_busy_disconnecting"] || "connect_label_busy_disconnecting"
        return t["vpn_status_not_connected"] || "vpn_status_not_connected"
    }
    readonly property string text: {
        void tick
        const parts = [statusText()]
        if (phase === "on" && connectedTime.length > 0) parts.push(connectedTime)
        if (address.length > 0) parts.push(address)
        return parts.join(" · ")
    }

    implicitWidth: line.implicitWidth
    implicitHeight: Math.max(line.implicitHeight, 14)
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Accessible.description: "live"

    Timer {
        interval: 1000
        repeat: true
        running: row.phase === "on" && row.visible && Motion.live
        onTriggered: row.tick++
    }
    Row {
        id: line
        anchors.centerIn: parent
        spacing: 8
        // The spinner: an open arc that turns while busy.
        Canvas {
            id: spinner
            visible: row.busy
            width: 12
            height: 12
            anchors.verticalCenter: parent.verticalCenter
            onVisibleChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.lineWidth = 2
                ctx.lineCap = "round"
                ctx.strokeStyle = row.tint
                ctx.beginPath()
                ctx.arc(width / 2, height / 2, width / 2 - 1, 0, Math.PI * 1.5)
                ctx.stroke()
            }
            EndlessRun on rotation {
                from: 0
                to: 360
                duration: 900
                active: spinner.visible
            }
        }
        Rectangle {
            visible: !row.busy
            width: 9
            height: 9
            radius: 4.5
            color: row.tint
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "vpn-status-location-row-text"
            width: Math.min(implicitWidth, row.width - 24)
            text: row.text
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            color: row.tint
            font.family: Theme.fontFamily
            font.pixelSize: 14
            Accessible.ignored: true
        }
    }
}
