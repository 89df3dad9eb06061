import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// Lays a banner over every page when a split rule blocked a new site; the
// state chooses the site and opens the blocked sites page.
Item {
    id: notice
    objectName: "blockedSiteNotice"
    default property alias content: holder.data

    BlockedSiteNoticeState { id: state }

    Item {
        id: holder
        anchors.fill: parent
    }

    Rectangle {
        id: banner
        objectName: "blockedSiteBanner"
        visible: opacity > 0
        opacity: state.shown ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 220 } }
        z: 10
        width: Math.min(520, notice.width - 24)
        height: row.implicitHeight + 20
        x: (notice.width - width) / 2
        y: 12
        radius: 14
        color: "#3a1418"
        border.color: Theme.redAccent
        MouseArea { anchors.fill: parent; onClicked: state.open() }
        NoticeImpression {
            target: banner
            enabled: state.shown
            reason: "site_blocked_by_rule"
            severity: "error"
            presentation: "banner"
            identity: [state.sequence, state.host]
            serviceId: state.serviceId
        }
        Row {
            id: row
            x: 12
            y: 10
            width: parent.width - 24
            spacing: 10
            Text { text: "⊘"; font.pixelSize: 18; anchors.verticalCenter: parent.verticalCenter }
            Column {
                width: parent.width - 170
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    text: I18n.t("blocked_banner_title")
                    color: Theme.muted
                    font.pixelSize: 12
                    font.family: Theme.fontFamily
                }
                Text {
                    objectName: "blockedSiteBannerHost"
                    width: parent.width
                    text: state.host
                    elide: Text.ElideRight
                    color: Theme.white
                    font.bold: true
                    font.family: Theme.fontFamily
                }
            }
            SecondaryTextButton {
                objectName: "blockedSiteBannerOpen"
                label: I18n.t("blocked_banner_open")
                callback: function() { state.open() }
            }
            SecondaryTextButton {
                objectName: "blockedSiteBannerClose"
                label: "✕"
                tooltip: I18n.t("location_split_close")
                callback: function() { state.close() }
            }
        }
    }
}
