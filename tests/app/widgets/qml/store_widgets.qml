import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The store's components on a page; `only` picks one, `taps` records presses.
PrimaryBackground {
    id: page
    objectName: "hostPage"
    kind: BgType.Simple
    property string only: ""
    property var taps: []
    property bool buttonsEnabled: true

    ColumnLayout {
        anchors.top: parent.top
        anchors.topMargin: 24
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 32
        spacing: 12

        StoreTrialNotice {
            Layout.fillWidth: true
            visible: page.only === "notice"
            noticeState: page.only === "notice" ? storeNotice : null
        }
        StoreSubscriptionButton {
            objectName: "store-subscribe"
            Layout.fillWidth: true
            visible: page.only === "buttons"
            label: "Subscribe for 4.99 USD per month, renews automatically until cancelled"
            callback: page.buttonsEnabled ? function() { page.taps = page.taps.concat(["primary"]) } : null
        }
        StoreSubscriptionSecondaryButton {
            objectName: "store-subscribe-secondary"
            Layout.fillWidth: true
            visible: page.only === "buttons"
            label: "One-time purchase"
            callback: page.buttonsEnabled ? function() { page.taps = page.taps.concat(["secondary"]) } : null
        }
        PromoFieldTheme {
            Layout.fillWidth: true
            visible: page.only === "promo"
            StorePromoField {
                width: parent.width
                fieldState: page.only === "promo" ? storePromo : null
            }
        }
    }
}
