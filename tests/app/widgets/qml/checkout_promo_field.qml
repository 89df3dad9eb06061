import QtQuick
import Tolvan.Widgets

// The promo code field of `promoFieldState` on a page.
PrimaryBackground {
    objectName: "hostPage"
    kind: BgType.Simple

    PromoFieldTheme {
        anchors.top: parent.top
        anchors.topMargin: 24
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 32
        PromoCodeField {
            width: parent.width
            fieldState: promoFieldState
        }
    }
}
