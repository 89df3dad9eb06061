import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// Buying a plan for one location on the web gateway: the plans, the mode,
// the count and one-time places, the method, the referral bonus and the
// promo code, and the bar with the total and the pay button. A checkout
// whose outcome is unknown holds the page on the recovery view.
Rectangle {
    id: page
    objectName: "subscriptionPage"
    color: Theme.pageBase
    property var accountScope: undefined
    property string packageId: ""
    property string groupId: ""
    property string cityId: ""
    property int quantity: 1
    property int initialUpgradeFromQuantity: 0
    property int termMonths: 0
    property var locations: []
    property string selectedLocationLabel: ""
    property var selectedRoute: []
    property bool initialHomeDirect: false
    property bool hasHomeDirectCommit: false
    property bool initialSharedTab: false
    property bool initialFreeTab: false
    property bool freeChoiceAvailable: false
    property bool initialUseReferral: false
    property bool kitUnchanged: false
    property bool trialOffer: false
    property int countryCount: 0
    property string pendingInvoiceId: ""
    property var pendingSplitLines: []
    property var opener: null

    function finish(result) {
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }

    SubscriptionPageState {
        id: checkout
        host: page
        onCloseRequested: (result) => page.finish(result)
        onPurchased: success.open()
        property string logged: ""
        // What the page shows goes to the log once per change, for the roads that read it.
        onChanged: {
            const line = "view=" + view + " busy=" + busy + " message=" + message
            if (line !== logged) { logged = line; console.log("[SUBSCRIPTION] " + line) }
            const offer = "plans " + plans.map(p => p.months + (p.selected ? "*" : "")
                + (p.badge !== "" ? "[" + p.badge + "]" : "") + (p.selected && p.termValue !== "" ? " (" + p.termValue + ")" : "")).join(" ")
                + " mode=" + (autoRenew ? "recurring" : "one-time") + " count=" + (oneTimeShown ? oneTimeCount : webQuantity)
                + " places=" + oneTimeLegs.filter(l => l).length + "/" + oneTimeLegs.length + " method=" + method
            if (offer !== loggedOffer) { loggedOffer = offer; console.log("[SUBSCRIPTION] " + offer) }
        }
        property string loggedOffer: ""
    }
    // Once the opener has named the package: a navigator names it at creation.
    // A change of the package during creation comes before the other
    // properties are set, so the start waits for the turn to end.
    property bool begun: false
    Component.onCompleted: begin()
    onPackageIdChanged: Qt.callLater(begin)
    function begin() {
        if (begun || packageId === "") return
        begun = true
        checkout.startWith({
            "accountScope": page.accountScope, "packageId": page.packageId, "groupId": page.groupId,
            "cityId": page.cityId, "termMonths": page.termMonths, "quantity": page.quantity,
            "initialUpgradeFromQuantity": page.initialUpgradeFromQuantity, "locations": page.locations,
            "selectedLocationLabel": page.selectedLocationLabel, "selectedRoute": page.selectedRoute,
            "initialUseReferral": page.initialUseReferral, "kitUnchanged": page.kitUnchanged,
            "pendingInvoiceId": page.pendingInvoiceId, "initialHomeDirect": page.initialHomeDirect,
            "hasHomeDirectCommit": page.hasHomeDirectCommit, "opener": page.opener
        })
        console.log("[SUBSCRIPTION] shown package=" + packageId + " city=" + cityId + " quantity=" + quantity)
        console.log("[SUBSCRIPTION] order term=" + termMonths + " shared=" + initialSharedTab)
    }
    Connections {
        target: Qt.application
        function onStateChanged() { if (Qt.application.state === Qt.ApplicationActive) checkout.resumed() }
    }

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }

    PrimaryLoading {
        anchors.centerIn: parent
        size: 28
        visible: checkout.view === "loading"
    }

    Loader {
        anchors.fill: parent
        active: checkout.view === "recovery"
        sourceComponent: CheckoutRecoveryView {
            expectOrder: checkout.recoveryExpectsOrder
            onContinue: checkout.recoveryContinues ? function(invoiceId) { checkout.continueHeldOrder(invoiceId) } : null
            onBack: function() { checkout.releaseCheckoutHold() }
        }
    }

    ColumnLayout {
        objectName: "subscription-website"
        anchors.fill: parent
        anchors.margins: 24
        visible: checkout.view === "website"
        Item { Layout.fillHeight: true }
        Line {
            text: I18n.t("order_on_website_title")
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 32
        }
        Item { implicitHeight: 12 }
        Line { text: I18n.t("order_on_website_desc"); horizontalAlignment: Text.AlignHCenter }
        Item { implicitHeight: 32 }
        PrimaryTextButton {
            objectName: "open-website"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 320
            Layout.preferredHeight: 56
            label: I18n.t("open_website")
            callback: function() { checkout.openWebsite() }
        }
        Item { Layout.fillHeight: true }
    }

    ColumnLayout {
        objectName: "in-app-checkout"
        anchors.fill: parent
        spacing: 0
        visible: checkout.view === "form"

        TolvanAppBar {
            Layout.fillWidth: true
            title: I18n.t("order_a_plan")
            // The navigator's pages have no stack to imply a back button from.
            leading: Component {
                PrimaryIconButton {
                    objectName: "subscription-back"
                    icon: "back"
                    tooltip: I18n.t("back")
                    enabled: !checkout.busy
                    callback: function() { console.log("[SUBSCRIPTION] back"); page.finish(false) }
                }
            }
        }

        Flickable {
            id: form
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: column.implicitHeight + 32
            clip: true
            ColumnLayout {
                id: column
                x: CheckoutKit.columnPadding(form.width)
                y: 16
                width: form.width - 2 * x
                spacing: 0

                Line {
                    visible: page.selectedLocationLabel === ""
                    text: I18n.t("checkout_choose_plan")
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 26
                }
                PurchaseRouteBanner {
                    objectName: "purchase-route"
                    Layout.fillWidth: true
                    visible: checkout.routeLabel !== ""
                    route: page.selectedRoute
                    label: checkout.routeLabel
                    directCountry: checkout.homeCountry
                    directOn: checkout.homeDirect
                    directCallback: checkout.busy ? null : function(on) { checkout.setHomeDirect(on) }
                    changeCallback: checkout.busy ? null : function() { page.finish(false) }
                }
                Item { implicitHeight: 8 }
                SharedVpnOffer {
                    Layout.fillWidth: true
                    visible: checkout.tariffTabsShown
                    sharedSelected: checkout.sharedTariff
                    freeSelected: checkout.freeTariff
                    sharedAvailable: checkout.sharedSelectable
                    discountPercent: checkout.sharedDiscount
                    tariffCallback: checkout.busy ? null : function(shared) { checkout.setTariff(shared, "checkout") }
                }
                Item { implicitHeight: checkout.tariffTabsShown ? 12 : 0 }
                PurchaseModeToggle {
                    Layout.fillWidth: true
                    visible: checkout.modeToggleShown
                    oneTimeLabel: I18n.t("one_time_purchase")
                    recurringLabel: I18n.t("auto_renewal")
                    recurringSelected: checkout.autoRenew
                    recurringKey: "web-tab-subscribe"
                    oneTimeCallback: checkout.busy ? null : function() { checkout.chooseOneTime() }
                    recurringCallback: checkout.busy ? null : function() { checkout.chooseRecurring() }
                }
                Item { implicitHeight: 12 }
                CryptoOnlyNote {
                    Layout.fillWidth: true
                    visible: checkout.cryptoOnly
                    payOnceCallback: checkout.autoRenew && !checkout.busy ? function() { checkout.payOnceWithCrypto() } : null
                }
                Repeater {
                    model: checkout.plans
                    delegate: ColumnLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 0
                        ProductButton {
                            objectName: modelData.key
                            Layout.fillWidth: true
                            implicitHeight: modelData.termValue !== "" ? 82 : 64
                            title: modelData.title
                            priceText: modelData.price
                            badgeText: modelData.badge
                            subtitle: modelData.termValue
                            priceNote: modelData.note
                            selected: modelData.selected
                            // The order sent must be the one shown: no change while paying.
                            callback: checkout.busy ? null : function() { checkout.selectPlan(modelData.pricingId) }
                        }
                        Item { implicitHeight: 8 }
                    }
                }

                ColumnLayout {
                    objectName: "one-time-block"
                    Layout.fillWidth: true
                    visible: checkout.oneTimeShown
                    spacing: 8
                    SubscriptionQuantitySelector {
                        objectName: "web-one-time-quantity"
                        Layout.fillWidth: true
                        label: I18n.t("one_time_quantity_label")
                        value: checkout.oneTimeCount
                        minimum: checkout.oneTimeMinimum
                        maximum: Math.max(checkout.oneTimeMaximum, checkout.oneTimeMinimum)
                        changeCallback: checkout.busy ? null : function(v) { checkout.setOneTimeQuantity(v) }
                    }
                    Line {
                        objectName: "web-one-time-total"
                        visible: text !== ""
                        text: checkout.oneTimeTotal
                        horizontalAlignment: Text.AlignHCenter
                    }
                    Line {
                        objectName: "web-one-time-where"
                        visible: text !== ""
                        text: checkout.oneTimeWhere
                        color: Theme.muted
                        horizontalAlignment: Text.AlignHCenter
                    }
                    OneTimeSlotLocations {
                        Layout.fillWidth: true
                        visible: checkout.oneTimeLegs.length > 0
                        entries: checkout.oneTimeLegs
                        fixedCount: checkout.fixedPlaces
                        pickCallback: checkout.busy ? null : function(i) { checkout.pickSlotLocation(i) }
                        removeCallback: checkout.busy ? null : function(i) { checkout.removeSlotLocation(i) }
                    }
                }

                ColumnLayout {
                    objectName: "subscription-quantity-block"
                    Layout.fillWidth: true
                    visible: checkout.quantityShown
                    spacing: 4
                    SubscriptionQuantitySelector {
                        objectName: "web-subscription-quantity"
                        Layout.fillWidth: true
                        value: checkout.webQuantity
                        minimum: checkout.webMinimumQuantity
                        maximum: checkout.webMaximumQuantity
                        changeCallback: checkout.busy ? null : function(v) { checkout.setWebQuantity(v) }
                    }
                    Line {
                        objectName: "web-subscription-total"
                        text: checkout.subscriptionTotal
                        horizontalAlignment: Text.AlignHCenter
                    }
                    Line {
                        objectName: "web-slot-explainer"
                        text: I18n.t("subscription_slot_explainer")
                        color: Theme.muted
                        font.pixelSize: 12
                    }
                    Line { text: checkout.subscriptionHint; color: Theme.muted; font.pixelSize: 12 }
                }

                Item { implicitHeight: 8 }
                Line {
                    text: I18n.t("checkout_payment_method")
                    font.pixelSize: 17
                    font.weight: 600
                }
                Item { implicitHeight: 8 }
                ReferralBonusPayment {
                    Layout.fillWidth: true
                    visible: checkout.referralShown
                    balance: checkout.referralBalance
                    total: checkout.referralTotal
                    useBonus: checkout.useReferral
                    busy: checkout.busy
                    changeCallback: function(v) { checkout.setUseReferral(v) }
                }
                CheckoutMethodGrid {
                    objectName: "web-methods"
                    Layout.fillWidth: true
                    visible: checkout.methodsShown
                    methods: checkout.methods
                    degraded: checkout.degradedMethods
                    selected: checkout.method
                    busy: checkout.busy
                    selectCallback: function(id) { checkout.pickMethod(id) }
                }
                PromoCodeField {
                    objectName: "promo-field"
                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    visible: checkout.promoShown
                    fieldState: checkout.promoField
                }
                Line {
                    objectName: "promo-note"
                    Layout.topMargin: 12
                    visible: text !== ""
                    text: checkout.promoNote
                    color: Theme.muted
                }
                Item { implicitHeight: 20 }
            }
        }

        CheckoutActionBar {
            objectName: "web-action-bar"
            Layout.fillWidth: true
            summary: checkout.summary
            amount: checkout.amount
            amountCaption: checkout.sideNote
            amountNote: checkout.amountNote
            totals: checkout.breakdown
            action: Component {
                Item {
                    implicitHeight: 56
                    PrimaryLoading {
                        anchors.centerIn: parent
                        size: 28
                        visible: checkout.busy
                    }
                    PrimaryTextButton {
                        objectName: "web-pay"
                        anchors.fill: parent
                        visible: !checkout.busy
                        label: checkout.payLabel
                        callback: function() { checkout.pay() }
                    }
                }
            }
            notices: Component {
              ColumnLayout {
                spacing: 0
                PromoBlockNotice {
                    objectName: "web-promo-block"
                    Layout.fillWidth: true
                    visible: noticeState !== null
                    noticeState: checkout.promoBlockNotice
                }
                Binding {
                    target: checkout.promoBlockNotice
                    property: "disabled"
                    value: checkout.busy
                    when: checkout.promoBlockNotice !== null
                }
                Text {
                    objectName: "web-message"
                    Layout.fillWidth: true
                    visible: checkout.message !== "" && checkout.promoBlockNotice === null
                    text: checkout.message
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: checkout.messageIsInfo ? "#A9D8FF" : Theme.redAccent
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                BindingRescueCard {
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    visible: checkout.rescueShown
                    siteCallback: function() { checkout.rescueOnSite() }
                    localMethodCallback: checkout.rescueSberPayShown ? function() { checkout.rescueWithSberPay() } : null
                }
              }
            }
        }
    }

    // The order is paid: a moment of confirmation, then back home.
    Rectangle {
        id: success
        objectName: "purchase-success"
        anchors.fill: parent
        visible: false
        color: "#E6101A33"
        function open() { visible = true; closer.restart() }
        // Closes once, by the timer or a tap; then home, and the invitation if one was prepared.
        function close() {
            if (!visible) return
            closer.stop()
            visible = false
            console.log("[SUBSCRIPTION] success closed")
            checkout.successClosed()
            page.finish(true)
        }
        Timer { id: closer; interval: 3000; onTriggered: success.close() }
        MouseArea { anchors.fill: parent; onClicked: success.close() }
        ColumnLayout {
            anchors.centerIn: parent
            spacing: 8
            Image {
                Layout.alignment: Qt.AlignHCenter
                source: Kit.asset("assets/images/buttons/checkmark_fill.png")
                sourceSize.width: 44
                sourceSize.height: 44
            }
            Text {
                text: I18n.t("successful_purchased")
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 32
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
