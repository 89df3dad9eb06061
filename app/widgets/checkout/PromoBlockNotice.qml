import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The notice of a promo code held by an unpaid order, from its state (a
// PromoBlockNoticeState): the reserved time, a button to open the order and
// the open's failure.
ColumnLayout {
    id: notice
    property PromoBlockNoticeState noticeState

    objectName: "promo-pending-notice"
    spacing: 8

    Text {
        objectName: "promo-pending-text"
        Layout.fillWidth: true
        text: notice.noticeState ? notice.noticeState.text : ""
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        color: "#ffb74d"
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    CheckoutButton {
        objectName: "promo-open-pending-order"
        visible: notice.noticeState !== null && notice.noticeState.showOpen
        Layout.fillWidth: true
        enabled: notice.noticeState !== null && !notice.noticeState.disabled
                 && !notice.noticeState.opening
        filled: false
        label: notice.noticeState && notice.noticeState.opening ? "" : I18n.t("promo_pending_open")
        callback: function() { notice.noticeState.open() }
        KitBusyIndicator {
            objectName: "promo-open-pending-spinner"
            anchors.centerIn: parent
            width: 20
            height: 20
            visible: notice.noticeState !== null && notice.noticeState.opening
            running: visible
        }
    }
    Text {
        objectName: "promo-pending-open-failure"
        Layout.fillWidth: true
        visible: text.length > 0
        text: notice.noticeState ? notice.noticeState.failure : ""
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        color: "#ef5350"
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
}
