import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// What the renewal page and its sheet show of one service: the card, the
// auto-renew offer or its section, the terms, methods, referral toggle and
// promo code of a one-time payment, the notes and the error with a retry.
// The sheet puts the main button at the end; the page has its bar below.
ColumnLayout {
    id: renewalContent
    required property ServiceRenewalPageState renewal
    property bool inlineButton: false
    spacing: 12

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    component Heading: Line { font.pixelSize: 16; font.bold: true }

    PrimaryLoading {
        objectName: "renewal-loading"
        visible: renewalContent.renewal.loading && !renewalContent.renewal.loaded
        size: 28
        Layout.alignment: Qt.AlignHCenter
    }

    Rectangle {
        objectName: "renewal-vpn-card"
        visible: renewalContent.renewal.loaded
        Layout.fillWidth: true
        implicitHeight: card.implicitHeight + 24
        radius: 14
        color: "#13233F"
        border.width: 1
        border.color: "#30466B"
        ColumnLayout {
            id: card
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 12
            spacing: 4
            Repeater {
                model: renewalContent.renewal.cardLines
                Line {
                    required property string modelData
                    required property int index
                    text: modelData
                    font.bold: index === 0
                    font.pixelSize: index === 0 ? 16 : 13
                    color: index === 0 ? Theme.white : "#9AB0D6"
                }
            }
        }
    }

    ColumnLayout {
        objectName: "renewal-autorenew-offer"
        visible: renewalContent.renewal.offerShown
        Layout.fillWidth: true
        spacing: 6
        Heading { text: I18n.t("renewal_autorenew_title") }
        Line { text: renewalContent.renewal.offerBody }
        SecondaryTextButton {
            objectName: "renewal-autorenew-open"
            label: I18n.t("renewal_autorenew_open")
            enabled: !renewalContent.renewal.busy
            callback: function() { renewalContent.renewal.openSubscribe() }
        }
    }

    // Auto-renewal through the in-app store, when the gateway may not be used.
    ColumnLayout {
        objectName: "renewal-autorenew-store-offer"
        visible: renewalContent.renewal.storeOfferShown
        Layout.fillWidth: true
        spacing: 6
        Heading { text: I18n.t("renewal_autorenew_title") }
        Line {
            objectName: "renewal-autorenew-store-text"
            text: I18n.t("renewal_autorenew_store_body", { "store": "Google Play" })
        }
        Line {
            objectName: "renewal-autorenew-store-price"
            visible: text.length > 0
            text: renewalContent.renewal.storePriceLine
        }
        Line {
            objectName: "renewal-autorenew-store-done"
            visible: renewalContent.renewal.storeSubscribed
            text: I18n.t("renewal_autorenew_done")
        }
        PrimaryLoading {
            visible: !renewalContent.renewal.storeSubscribed && renewalContent.renewal.busy
            size: 22
        }
        SecondaryTextButton {
            objectName: "renewal-autorenew-store-open"
            visible: !renewalContent.renewal.storeSubscribed && !renewalContent.renewal.busy
            Layout.fillWidth: true
            label: I18n.t("renewal_autorenew_store_open", { "store": "Google Play" })
            enabled: !renewalContent.renewal.navigating
            callback: function() { renewalContent.renewal.storeSubscribe(renewalContent.renewal.storeMonths) }
        }
    }

    ColumnLayout {
        objectName: "renewal-autorenew-section"
        visible: renewalContent.renewal.subscribeShown
        Layout.fillWidth: true
        spacing: 8
        Heading { text: I18n.t("renewal_autorenew_title") }
        Heading { text: I18n.t("renewal_choose_term") }
        Repeater {
            model: renewalContent.renewal.subscribeTerms
            ProductButton {
                required property var modelData
                objectName: modelData.key
                Layout.fillWidth: true
                title: modelData.title
                priceText: modelData.price
                selected: modelData.selected
                callback: function() { renewalContent.renewal.chooseSubscribeTerm(modelData.pricingId) }
            }
        }
        Heading { text: I18n.t("checkout_payment_method") }
        Repeater {
            model: renewalContent.renewal.subscribeMethods
            ProductButton {
                required property var modelData
                objectName: "renewal-autorenew-method-" + modelData.id
                Layout.fillWidth: true
                title: modelData.label
                priceText: ""
                selected: modelData.id === renewalContent.renewal.subscribeMethod
                callback: function() { renewalContent.renewal.chooseSubscribeMethod(modelData.id) }
            }
        }
        SecondaryTextButton {
            objectName: "renewal-autorenew-back"
            label: I18n.t("renewal_autorenew_back")
            enabled: !renewalContent.renewal.busy
            callback: function() { renewalContent.renewal.leaveSubscribe() }
        }
    }

    ColumnLayout {
        objectName: "renewal-one-time"
        visible: renewalContent.renewal.oneTimeShown
        Layout.fillWidth: true
        spacing: 8
        Heading { text: I18n.t("renewal_choose_term") }
        Repeater {
            model: renewalContent.renewal.terms
            ProductButton {
                required property var modelData
                objectName: modelData.key
                Layout.fillWidth: true
                title: modelData.title
                priceText: modelData.price
                selected: modelData.selected
                callback: function() { renewalContent.renewal.chooseTerm(modelData.pricingId) }
            }
        }
        Heading { text: I18n.t("checkout_payment_method") }
        KitCheckBox {
            objectName: "renewal-use-bonus"
            visible: renewalContent.renewal.referralBalance > 0
            text: I18n.t("bonus_use")
            checked: renewalContent.renewal.useBonus
            enabled: !renewalContent.renewal.busy
            onToggled: renewalContent.renewal.useBonus = checked
        }
        Repeater {
            model: renewalContent.renewal.methods
            ProductButton {
                required property var modelData
                objectName: "renewal-method-" + modelData.id
                Layout.fillWidth: true
                title: modelData.label
                priceText: ""
                selected: modelData.id === renewalContent.renewal.method
                callback: function() { renewalContent.renewal.chooseMethod(modelData.id) }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            KitTextField {
                objectName: "renewal-promo"
                Layout.fillWidth: true
                placeholderText: I18n.t("renewal_promo_hint")
                text: renewalContent.renewal.promoCode
                enabled: !renewalContent.renewal.busy
                onTextEdited: renewalContent.renewal.promoCode = text
            }
            SecondaryTextButton {
                objectName: "renewal-promo-apply"
                label: I18n.t("promo_apply")
                callback: function() { renewalContent.renewal.applyPromo() }
            }
        }
    }

    Repeater {
        model: renewalContent.renewal.notes
        Line {
            required property string modelData
            objectName: "renewal-note"
            text: modelData
        }
    }
    SecondaryTextButton {
        objectName: "renewal-payment-not-completed"
        visible: renewalContent.renewal.awaitingPayment
        label: I18n.t("renewal_payment_not_completed")
        callback: function() { renewalContent.renewal.paymentNotCompleted() }
    }
    SecondaryTextButton {
        objectName: "renewal-reload"
        visible: renewalContent.renewal.reloadShown
        label: I18n.t("reload")
        callback: function() { renewalContent.renewal.reload() }
    }

    PrimaryTextButton {
        objectName: renewalContent.renewal.subscribeShown ? "renewal-autorenew-pay" : "renewal-pay"
        visible: renewalContent.inlineButton && renewalContent.renewal.barShown
        enabled: !renewalContent.renewal.busy
        Layout.fillWidth: true
        label: renewalContent.renewal.buttonLabel
        callback: function() {
            if (renewalContent.renewal.subscribeShown) renewalContent.renewal.subscribe()
            else renewalContent.renewal.act()
        }
    }

    Line {
        objectName: "renewal-error"
        visible: renewalContent.renewal.error.length > 0
        text: renewalContent.renewal.error
        color: "#FFB74D"
    }
    SecondaryTextButton {
        objectName: "renewal-retry"
        visible: renewalContent.renewal.error.length > 0
        label: I18n.t("retry")
        callback: function() { renewalContent.renewal.reload() }
    }
}
