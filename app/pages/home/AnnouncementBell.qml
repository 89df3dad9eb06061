import QtQuick
import Tolvan.Widgets

// The app bar's bell with the unread badge ("9+" from ten on); a press opens
// the inbox. Signed out it shows nothing and takes no space.
HomeBarButton {
    id: bell
    objectName: "announcementBell"
    property bool signedIn: false
    property var openInbox: null
    visible: signedIn
    width: visible ? 48 : 0
    badgeCap: 9
    tooltip: I18n.t("announcements_title")
    callback: function() { if (typeof bell.openInbox === "function") bell.openInbox() }
    Canvas {
        anchors.centerIn: parent
        width: 22
        height: 24
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.fillStyle = "#ffffff"
            ctx.beginPath()
            ctx.moveTo(11, 2)
            ctx.bezierCurveTo(5, 2, 4, 8, 4, 12)
            ctx.lineTo(4, 16)
            ctx.lineTo(2, 19)
            ctx.lineTo(20, 19)
            ctx.lineTo(18, 16)
            ctx.lineTo(18, 12)
            ctx.bezierCurveTo(18, 8, 17, 2, 11, 2)
            ctx.closePath()
            ctx.fill()
            ctx.beginPath()
            ctx.arc(11, 21, 2.5, 0, Math.PI)
            ctx.fill()
        }
    }
}
