import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The tariff switch between a dedicated and a shared plan, with the FREE tab
// when the free tier can be chosen, the shared discount badge, a subtitle,
// fact chips and the note when a shared plan cannot be bought here.
ColumnLayout {
    id: offer
    property bool sharedSelected: false
    property bool freeSelected: false
    property bool sharedAvailable: true
    property bool storeRoute: false
    property var tariffCallback: null
    property var freeCallback: null
    property int discountPercent: 0  // 0: no badge
    property var freeLimits: null

    objectName: "shared-vpn-offer"
    spacing: 10

    component TariffTab: TvFocusRing {
        id: tab
        property string label
        property bool selected: false
        property var action: null
        property string badge
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: 52
        radius: 12
        KitButton {
            id: tabControl
            objectName: "tabControl"
            anchors.fill: parent
            callback: tab.action
            checkable: false
            Accessible.name: tab.label
            Accessible.checkable: true
            Accessible.checked: tab.selected
            background: Rectangle {
                radius: 12
                color: tab.selected ? Theme.accentBlue : "#0fffffff"
                border.width: 1
                border.color: tab.selected ? Theme.accentBlue : Theme.navyBorder
                opacity: tabControl.enabled ? 1 : 0.45
            }
            contentItem: Item {
                Text {
                    anchors.centerIn: parent
                    text: tab.label
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.weight: 700
                    font.letterSpacing: 1
                }
            }
        }
        Rectangle {
            objectName: tab.badge.length > 0 ? "shared-discount-badge" : ""
            visible: tab.badge.length > 0
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: -6
            radius: 8
            color: Theme.badge
            implicitWidth: badgeText.implicitWidth + 10
            implicitHeight: badgeText.implicitHeight + 4
            Accessible.role: Accessible.StaticText
            Accessible.name: I18n.t("shared_vpn_discount_accessibility", { "percent": offer.discountPercent })
            Text {
                id: badgeText
                anchors.centerIn: parent
                text: tab.badge
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 11
                font.weight: 700
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        TariffTab {
            objectName: "personal-tariff-select"
            label: "PERSONAL"
            selected: !offer.freeSelected && !offer.sharedSelected
            action: typeof offer.tariffCallback === "function"
                    ? function() { offer.tariffCallback(false) } : null
        }
        TariffTab {
            objectName: "shared-tariff-select"
            label: "SHARED"
            selected: !offer.freeSelected && offer.sharedSelected
            badge: offer.discountPercent > 0 ? "\u2212" + offer.discountPercent + "%" : ""
            action: typeof offer.tariffCallback === "function" && offer.sharedAvailable
                    ? function() { offer.tariffCallback(true) } : null
        }
        TariffTab {
            objectName: "free-tariff-select"
            visible: typeof offer.freeCallback === "function"
            label: "FREE"
            selected: offer.freeSelected
            action: typeof offer.freeCallback === "function" ? function() { offer.freeCallback() } : null
        }
    }
    Text {
        objectName: "shared-vpn-subtitle"
        Layout.fillWidth: true
        text: offer.freeSelected ? CheckoutKit.freeOfferSubtitle(offer.freeLimits)
              : (offer.sharedSelected ? I18n.t("shared_vpn_selected_subtitle")
                                      : I18n.t("shared_vpn_personal_subtitle"))
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    Flow {
        objectName: "shared-vpn-chips"
        Layout.fillWidth: true
        spacing: 6
        Repeater {
            model: offer.freeSelected ? CheckoutKit.freeFactChips(offer.freeLimits)
                   : (offer.sharedSelected
                      ? [I18n.t("shared_vpn_orvix_only"), I18n.t("shared_vpn_ten_clients"),
                         I18n.t("shared_vpn_shared_ip")]
                      : [I18n.t("shared_vpn_dedicated_chip"), I18n.t("shared_vpn_protocols_chip")])
            delegate: Rectangle {
                required property string modelData
                objectName: "shared-vpn-chip"
                radius: 10
                color: offer.freeSelected ? "#1a8e7eff" : "#14ffffff"
                implicitWidth: chipText.implicitWidth + 16
                implicitHeight: chipText.implicitHeight + 8
                Text {
                    id: chipText
                    anchors.centerIn: parent
                    text: parent.modelData
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 11
                }
            }
        }
    }
    Text {
        objectName: "shared-vpn-unavailable"
        visible: !offer.sharedAvailable && !offer.freeSelected
        Layout.fillWidth: true
        text: offer.storeRoute ? I18n.t("shared_vpn_store_unavailable") : I18n.t("shared_vpn_unavailable")
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        color: "#ffb74d"
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
}
