import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The checkout's stateless parts on a page, one group at a time (`only`);
// the test sets their inputs on the root and reads the taps back.
PrimaryBackground {
    id: page
    objectName: "hostPage"
    kind: BgType.Simple

    property string only
    property var taps: []
    function tap(what) { taps = taps.concat([what]) }

    // The action bar.
    property var totals: null
    property string amount: "49.99 USD"
    property string amountNote: ""
    property bool centered: true
    // The method grid.
    property var methods: []
    property var degraded: []
    property string selected
    property bool busy: false
    // The referral bonus.
    property real balance: 0
    property real total: 0
    property bool useBonus: false
    // The tariff switch and the purchase mode.
    property bool sharedSelected: false
    property bool freeSelected: false
    property bool sharedAvailable: true
    property bool storeRoute: false
    property bool withFree: false
    property int discountPercent: 0
    property var freeLimits: null
    property bool recurringSelected: false
    property bool recurringLocked: false
    // The free tier's parts.
    property bool directOn: true
    property bool directLocked: true
    property bool directApplying: false
    property string directText: ""
    property string directName: "Russia"
    property var selectorValue: undefined
    property var selectorInitial: undefined
    property string selectorLabel: ""
    property bool selectorLive: true
    // The notes and cards.
    property var route: []
    property string routeLabel: "Finland"
    property var directCountry: null
    property bool withChange: true
    property bool withPayOnce: true
    property bool withLocal: true

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 16
        spacing: 16

        ColumnLayout {
            visible: page.only === "grid"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            CheckoutMethodGrid {
                Layout.fillWidth: true
                methods: page.methods
                degraded: page.degraded
                selected: page.selected
                busy: page.busy
                selectCallback: function(id) { page.selected = id; page.tap("select:" + id) }
            }
        }
        ReferralBonusPayment {
            visible: page.only === "bonus" && balance > 0 && total > 0
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            balance: page.balance
            total: page.total
            useBonus: page.useBonus
            busy: page.busy
            changeCallback: function(v) { page.useBonus = v; page.tap("bonus:" + v) }
        }
        ColumnLayout {
            visible: page.only === "offer"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            spacing: 16
            SharedVpnOffer {
                Layout.fillWidth: true
                sharedSelected: page.sharedSelected
                freeSelected: page.freeSelected
                sharedAvailable: page.sharedAvailable
                storeRoute: page.storeRoute
                tariffCallback: function(shared) { page.tap("tariff:" + shared) }
                freeCallback: page.withFree ? function() { page.tap("free") } : null
                discountPercent: page.discountPercent
                freeLimits: page.freeLimits
            }
            PurchaseModeToggle {
                Layout.fillWidth: true
                oneTimeLabel: I18n.t("one_time_purchase")
                recurringLabel: I18n.t("auto_renewal")
                recurringSelected: page.recurringSelected
                recurringLocked: page.recurringLocked
                recurringKey: "web-tab-subscribe"
                oneTimeCallback: function() { page.tap("one-time") }
                recurringCallback: function() { page.tap("recurring") }
            }
            PremiumBenefitsGrid {
                Layout.fillWidth: true
                items: [
                    PremiumBenefit { objectName: "benefit-first"; text: "Fast servers"; icon: "assets/images/buttons/tick.png" },
                    PremiumBenefit { objectName: "benefit-second"; text: "No logs"; icon: "assets/images/buttons/tick.png" },
                    PremiumBenefit { objectName: "benefit-last"; text: "Every device"; icon: "assets/images/buttons/tick.png" }
                ]
            }
        }
        ColumnLayout {
            visible: page.only === "notes"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            spacing: 12
            PurchaseRouteBanner {
                Layout.fillWidth: true
                route: page.route
                label: page.routeLabel
                directCountry: page.directCountry
                directOn: true
                directCallback: function(on) { page.tap("direct:" + on) }
                changeCallback: page.withChange ? function() { page.tap("change") } : null
            }
            CryptoOnlyNote {
                Layout.fillWidth: true
                payOnceCallback: page.withPayOnce ? function() { page.tap("pay-once") } : null
            }
            CryptoHowTo { Layout.fillWidth: true }
            BindingRescueCard {
                Layout.fillWidth: true
                localMethodCallback: page.withLocal ? function() { page.tap("local") } : null
                siteCallback: function() { page.tap("site") }
            }
            FreeActivationEntry {
                Layout.fillWidth: true
                limits: page.freeLimits
                activateCallback: function() { page.tap("free-activate") }
            }
        }
        // The free tier's home-country parts.
        ColumnLayout {
            visible: page.only === "free"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            spacing: 12
            NopayLocalDirectCard {
                on: page.directOn
                disabled: page.directLocked
                applying: page.directApplying
                country: page.directName
                text: page.directText
                callback: function(on) { page.tap("direct:" + on) }
            }
            FreeLocationSelector {
                key: "free-selector"
                items: [{"value": "RU", "label": "Russia"}, {"value": "KZ", "label": "Kazakhstan"},
                        {"value": "AM"}]
                countryCodes: ({"RU": "RU", "KZ": "", "AM": "AM"})
                value: page.selectorValue
                initialValue: page.selectorInitial
                label: page.selectorLabel
                hint: "Choose a country"
                callback: page.selectorLive ? function(v) { page.tap("pick:" + v) } : null
            }
        }
        Item { Layout.fillHeight: true }
    }

    Item {
        visible: page.only === "bar"
        anchors.fill: parent
        Rectangle {
            objectName: "scroll-content"
            anchors.fill: parent
            color: "#16213b"
            MouseArea {
                anchors.fill: parent
                onClicked: page.tap("content")
            }
        }
        CheckoutScrollFade {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: actionBar.top
            height: 44
        }
        CheckoutActionBar {
            id: actionBar
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            centered: page.centered
            totals: page.totals
            summary: "Personal · 12 months · Finland"
            amount: page.amount
            amountCaption: I18n.t("promo_first_payment")
            amountNote: page.amountNote
            action: CheckoutButton { label: "Pay"; callback: function() { page.tap("pay") } }
            secondaryAction: CheckoutButton { filled: false; label: "Other"; callback: function() { page.tap("other") } }
        }
    }
}
