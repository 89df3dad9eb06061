import QtQuick
import Tolvan.Widgets
import Tolvan.Pages

// The home page's bar: the assistant trigger, then the gift (while signed
// in), referral, inbox and settings buttons; a tap on the bar itself
// collapses the sheet.
PrimaryAppBar {
    id: homeBar
    objectName: "homeAppBar"
    required property HomePageState homeState
    required property HomeBarState bar
    property var collapseSheet: null
    signal referralRequested()
    signal inboxRequested()

    backgroundColor: "transparent"
    callback: homeBar.collapseSheet
    trigger: Component { QelTrigger {} }
    actions: [
        // GiftHomeButton: the gifts hub, for a signed-in person.
        HomeBarButton {
            objectName: "home-gift-button"
            visible: homeBar.bar.signedIn
            width: visible ? 48 : 0
            glyph: "gift"
            tooltip: I18n.t("gift_nav_title")
            callback: function() { homeBar.homeState.openGifts() }
        },
        HomeBarButton {
            objectName: "referralButton"
            visible: homeBar.bar.signedIn
            width: visible ? 48 : 0
            glyph: "referral"
            tooltip: I18n.t("referral_title")
            callback: function() { homeBar.referralRequested() }
            Rectangle {
                x: parent.width - width / 2 - 9
                y: 9 - height / 2
                width: 7; height: 7; radius: 3.5
                color: "#AF8ADF"
                border.width: 1.5
                border.color: "#0A0E19"
            }
        },
        AnnouncementBell {
            signedIn: homeBar.bar.signedIn
            badge: homeBar.bar.unread
            openInbox: function() { homeBar.inboxRequested() }
        },
        HomeBarButton {
            objectName: "homeSettingsButton"
            image: "assets/images/buttons/home/settings.png"
            imageSize: 28
            tooltip: I18n.t("home_bar_settings")
            callback: function() { homeBar.homeState.openSettings() }
        }
    ]
}
