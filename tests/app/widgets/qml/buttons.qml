import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

Rectangle {
    color: "#0a1220"
    property int primaryCalls: 0
    property int productCalls: 0

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        Column {
            id: column
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 14

            PrimaryTextButton {
                objectName: "primaryLong"
                width: 220
                height: 56
                label: "Continue with the annual plan and save more"
                callback: function() { primaryCalls += 1 }
            }
            Row {
                spacing: 10
                PrimaryIconButton { objectName: "iconButton"; icon: "back"; callback: function() {} }
                CardCloseButton { objectName: "closeButton"; key: "card-close"; callback: function() {} }
                SecondaryTextButton { label: "Later"; callback: function() {} }
                TriplyTextButton { label: "Restore"; callback: function() {} }
                UnderTextButton { label: "Terms of use"; callback: function() {} }
            }
            ProductButton {
                objectName: "productRoomy"
                width: parent.width
                height: 64
                title: "1 month"
                priceText: "$9.99"
                badgeText: "Popular"
                selected: true
                callback: function() { productCalls += 1 }
            }
            ProductButton {
                objectName: "productCramped"
                width: 220
                height: 82
                title: "12 months"
                subtitle: "Billed once a year, cancel any time"
                priceText: "$59.99"
                priceNote: "$5.00 / mo"
                badgeText: "Best value for families"
                callback: function() { productCalls += 1 }
            }
            TextByIconButton {
                objectName: "iconButtonEnabled"
                width: 320
                label: "Delete VPN"
                backgroundColor: "#3f1314"
                borderColor: "#531f20"
                leadingAsset: "assets/images/buttons/checkmark_fill.png"
                callback: function() {}
            }
            TextByIconButton {
                objectName: "iconButtonDisabled"
                width: 320
                label: "Unavailable"
                leadingAsset: "assets/images/missing.png"
                autofocus: true
            }
            TextByIconButton {
                width: 244
                label: "A label far too long for the button that fits"
                fitLabel: true
                trailingAsset: "assets/images/buttons/tick.png"
                callback: function() {}
            }
            TextByIconTile {
                objectName: "tilePlain"
                width: parent.width
                title: "Language"
                subtitle: "English"
                callback: function() {}
            }
            TextByIconTile {
                objectName: "tileArrow"
                width: parent.width
                title: "Devices"
                subtitle: "Manage the devices of your account"
                trailingArrowAsset: "assets/images/arrow.png"
                badge: Component { Rectangle { width: 34; height: 16; radius: 8; color: "#7b4ee8" } }
                callback: function() {}
            }
            AppBarTitleText { width: parent.width; name: "Settings" }
            BodyTitleText { width: parent.width; text: "Choose your plan"; fontSize: 20 }
            BodySimpleText {
                objectName: "redNotice"
                width: parent.width
                body: "The payment could not be started"
                color: "#f44336"
                noticeOrigin: currentOrigin
            }
            BodySimpleText {
                objectName: "staleNotice"
                width: parent.width
                body: "A notice of another account"
                color: "#ff5252"
                noticeOrigin: staleOrigin
            }
            BodySimpleText {
                objectName: "hiddenByPredicate"
                width: parent.width
                body: "Waiting for the server"
                noticeReason: "server_wait"
                noticeOrigin: currentOrigin
                visibilityPredicate: function() { return false }
            }
            BodySimpleText {
                objectName: "plainText"
                width: parent.width
                body: "Plain body text in the muted colour"
                color: "#8c97b4"
                noticeOrigin: currentOrigin
            }
            ServiceIpv6Text { objectName: "ipv6Blank"; text: "   " }
            ServiceIpv6Text { objectName: "ipv6"; width: parent.width; text: " 2001:db8::1 "; horizontalInset: 24 }
        }
    }
}
