import QtQuick
import Tolvan.Widgets

// The promo block notice of `noticeState` on a page.
PrimaryBackground {
    objectName: "hostPage"
    kind: BgType.Simple

    PromoBlockNotice {
        anchors.top: parent.top
        anchors.topMargin: 24
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 32
        noticeState: blockNoticeState
    }
}
