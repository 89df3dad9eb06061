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
    // The gateway trial offer the page was opened for, true to load one, or false.
    property var trialOffer: false
    property var upsell: undefined
    property int countryCount: 0
    property string pendingInvoiceId: ""
    property var pendingSplitLines: []
    // [{flag, label}] of the unpaid order being continued.
    property var pendingLocations: []
    property var opener: null
    property var nopayCheckout: undefined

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
            "hasHomeDirectCommit": page.hasHomeDirectCommit, "opener": page.opener,
            "trialOffer": page.trialOffer, "upsell": page.upsell, "nopayCheckout": page.nopayCheckout,
            "initialSharedTab": page.initialSharedTab, "initialFreeTab": page.initialFreeTab,
            "freeChoiceAvailable": page.freeChoiceAvailable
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
        Item { implicitHeight: 32 }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 24
            UnderTextButton {
                objectName: "website-privacy"
                label: I18n.t("privacy_policy")
                callback: function() { checkout.openLegal("privacy") }
            }
            UnderTextButton {
                objectName: "website-terms"
                label: I18n.t("terms_of_use")
                callback: function() { checkout.openLegal("terms") }
            }
        }
        Item { Layout.fillHeight: true }
    }

    // The gateway trial of a page opened for one: nothing is paid today.
    Rectangle {
        objectName: "gateway-trial-checkout"
        anchors.fill: parent
        color: "#0B1533"
        visible: checkout.view === "trial"
        onVisibleChanged: if (visible) checkout.trialCheckoutBuilt()
        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            TolvanAppBar {
                Layout.fillWidth: true
                title: checkout.trialCheckout.title || ""
                leading: Component {
                    PrimaryIconButton {
                        objectName: "gateway-trial-back"
                        icon: "back"
                        tooltip: I18n.t("back")
                        enabled: !checkout.busy
                        callback: function() {
                            if (checkout.trialCheckout.backLeavesTrial) checkout.leaveInlineTrial(true)
                            else page.finish(false)
                        }
                    }
                }
            }
            Flickable {
                id: trialForm
                Layout.fillWidth: true
                Layout.fillHeight: true
                contentHeight: trialColumnBody.implicitHeight + 32
                clip: true
                ColumnLayout {
                    id: trialColumnBody
                    width: Math.min(trialForm.width - 32, 560)
                    x: (trialForm.width - width) / 2
                    y: 16
                    spacing: 0
                    TolvanLogo {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: width
                    Layout.preferredHeight: height
                    logoHeight: 76
                }
                    SharedVpnOffer {
                        Layout.fillWidth: true
                        Layout.topMargin: 16
                        visible: checkout.trialCheckout.tabsShown === true
                        sharedSelected: checkout.sharedTariff
                        freeSelected: false
                        sharedAvailable: checkout.sharedSelectable
                        discountPercent: checkout.sharedDiscount
                        tariffCallback: checkout.busy ? null : function(shared) { checkout.setTariff(shared, "checkout") }
                    }
                    Item { implicitHeight: 24 }
                    Line {
                        objectName: "gateway-trial-title"
                        text: checkout.trialCheckout.title || ""
                        horizontalAlignment: Text.AlignHCenter
                        font.pixelSize: 30
                        font.bold: true
                    }
                    Item { implicitHeight: 12 }
                    Line {
                        objectName: "gateway-trial-body"
                        text: checkout.trialCheckout.body || ""
                        horizontalAlignment: Text.AlignHCenter
                        color: Theme.muted
                    }
                    Item { implicitHeight: 24 }
                    Rectangle {
                        objectName: "gateway-trial-summary"
                        Layout.fillWidth: true
                        implicitHeight: summaryColumn.implicitHeight + 32
                        radius: 16
                        color: "#1A3FA9F5"
                        ColumnLayout {
                            id: summaryColumn
                            anchors.fill: parent
                            anchors.margins: 16
                            spacing: 6
                            Line { text: checkout.trialCheckout.today || ""; color: Theme.muted }
                            Line { text: checkout.trialCheckout.free || ""; font.pixelSize: 26; font.bold: true }
                            Line {
                                objectName: "gateway-trial-quantity"
                                visible: (checkout.trialCheckout.quantity || "") !== ""
                                text: checkout.trialCheckout.quantity || ""
                            }
                            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#33FFFFFF" }
                            Line { objectName: "gateway-trial-then"; text: checkout.trialCheckout.then || "" }
                        }
                    }
                    Item { implicitHeight: 20 }
                    Line { text: I18n.t("trial_welcome_gateway_method"); font.bold: true }
                    Item { implicitHeight: 12 }
                    CheckoutMethodGrid {
                        objectName: "gateway-trial-methods"
                        Layout.fillWidth: true
                        methods: checkout.methods
                        degraded: checkout.degradedMethods
                        selected: checkout.method
                        busy: checkout.busy
                        selectCallback: function(id) { checkout.pickMethod(id) }
                    }
                    Item { implicitHeight: 20 }
                    Line { text: checkout.trialCheckout.cancel || ""; color: Theme.muted; font.pixelSize: 12 }
                    Item { implicitHeight: 24 }
                    GatewayUnavailableHint {
                        Layout.alignment: Qt.AlignHCenter
                        Layout.bottomMargin: 16
                        visible: checkout.gatewayHintShown
                        methodLabel: checkout.gatewayHintLabel
                        callback: checkout.busy ? null : function() { checkout.openGatewayHint() }
                    }
                    Text {
                        objectName: "gateway-trial-message"
                        Layout.fillWidth: true
                        Layout.bottomMargin: 16
                        visible: checkout.message !== ""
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
                        Layout.bottomMargin: 16
                        visible: checkout.rescueShown
                        siteCallback: function() { checkout.rescueOnSite() }
                        localMethodCallback: checkout.rescueSberPayShown ? function() { checkout.rescueWithSberPay() } : null
                    }
                    PrimaryLoading {
                        Layout.alignment: Qt.AlignHCenter
                        size: 28
                        visible: checkout.busy
                    }
                    Line {
                        objectName: "gateway-trial-offer-changed"
                        visible: !checkout.busy && checkout.trialCheckout.canConfirm === false
                        text: I18n.t("store_offer_changed")
                        horizontalAlignment: Text.AlignHCenter
                        color: Theme.redAccent
                    }
                    PrimaryTextButton {
                        objectName: "gateway-trial-confirm"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 56
                        visible: !checkout.busy && checkout.trialCheckout.canConfirm === true
                        label: I18n.t("trial_welcome_confirm")
                        callback: function() { checkout.confirmGatewayTrial() }
                    }
                    Item { implicitHeight: 12 }
                    Line {
                        text: I18n.t("trial_welcome_gateway_confirm")
                        horizontalAlignment: Text.AlignHCenter
                        color: Theme.muted
                        font.pixelSize: 12
                    }
                    Item { implicitHeight: 12 }
                    UnderTextButton {
                        objectName: "gateway-trial-manage"
                        Layout.alignment: Qt.AlignHCenter
                        label: I18n.t("store_manage_subscription")
                        callback: function() { checkout.manageTrial() }
                    }
                }
            }
        }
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
                // The tested location of a no-payment trial, above the order.
                Loader {
                    id: nopayCardSlot
                    readonly property var card: checkout.nopayCard
                    Layout.fillWidth: true
                    active: card.checkout !== undefined && !checkout.freeTariff
                    visible: active
                    sourceComponent: NopayCheckoutCard {
                        checkout: nopayCardSlot.card.checkout
                        currencyNote: nopayCardSlot.card.currencyNote === true
                    }
                }
                Item { implicitHeight: nopayCardSlot.active ? 12 : 0 }
                // The unpaid order being continued: its number, places and split lines.
                PendingOrderCard {
                    Layout.fillWidth: true
                    visible: page.pendingInvoiceId !== ""
                    summary: ({ "invoiceId": page.pendingInvoiceId, "locations": page.pendingLocations,
                                "splitLines": page.pendingSplitLines })
                    recoveryKey: checkout.pendingRecoveryKey
                    showLocations: page.pendingLocations.length > 0
                    onChange: checkout.busy ? null : function() { page.finish(false) }
                }
                Item { implicitHeight: page.pendingInvoiceId !== "" ? 12 : 0 }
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
                    freeLimits: checkout.freeTab.limits || null
                    freeCallback: checkout.freeTariff || (checkout.freeChoiceEligible && !checkout.busy && !checkout.freeTab.submitting) ? function() { checkout.selectFreeTariff() } : null
                    sharedAvailable: checkout.sharedSelectable
                    discountPercent: checkout.sharedDiscount
                    tariffCallback: checkout.busy ? null : function(shared) { checkout.setTariff(shared, "checkout") }
                }
                Item { implicitHeight: checkout.tariffTabsShown ? 12 : 0 }
                // The free tab: the home country kept direct and the free route.
                ColumnLayout {
                    objectName: "free-order-content"
                    visible: checkout.freeTariff
                    Layout.fillWidth: true
                    spacing: 8
                    Rectangle {
                        objectName: "free-order-direct-card"
                        Layout.fillWidth: true
                        implicitHeight: directColumn.implicitHeight + 32
                        radius: 16
                        color: "#0Dffffff"
                        ColumnLayout {
                            id: directColumn
                            anchors.fill: parent
                            anchors.margins: 16
                            spacing: 6
                            NopayLocalDirectCard {
                                on: true
                                disabled: true
                                country: checkout.freeTab.homeName || ""
                                title: I18n.t("free_direct_title")
                                text: I18n.t("free_direct_text")
                                badge: I18n.t("free_direct_badge")
                            }
                            Line { visible: (checkout.freeTab.detected || "") !== ""; text: checkout.freeTab.detected || "" }
                            FreeLocationSelector {
                                readonly property var homes: checkout.freeTab.homes || []
                                key: "free-order-home"
                                items: homes.map(function(h) { return {"value": h.code, "label": h.name} })
                                countryCodes: {
                                    const out = {}
                                    for (const h of homes) out[h.code] = h.code
                                    return out
                                }
                                value: {
                                    for (const h of homes) if (h.selected) return h.code
                                    return undefined
                                }
                                hint: I18n.t("free_direct_hint")
                                label: I18n.t("free_direct_label")
                                callback: checkout.freeTab.submitting ? null : function(code) { checkout.setFreeHome(code) }
                            }
                            Line { text: I18n.t("free_direct_help"); color: Theme.muted; font.pixelSize: 12 }
                        }
                    }
                    Rectangle {
                        objectName: "free-order-route-card"
                        Layout.fillWidth: true
                        implicitHeight: routeColumn.implicitHeight + 32
                        radius: 16
                        color: "#0Dffffff"
                        ColumnLayout {
                            id: routeColumn
                            anchors.fill: parent
                            anchors.margins: 16
                            spacing: 6
                            Line { text: I18n.t("free_route_title"); font.bold: true }
                            ColumnLayout {
                                objectName: "free-order-no-seats"
                                visible: checkout.freeTab.noSeats === true
                                Layout.fillWidth: true
                                Line { text: I18n.t("free_error_free_no_seats"); color: Theme.redAccent }
                                UnderTextButton {
                                    visible: checkout.sharedSelectable
                                    label: I18n.t("free_try_shared")
                                    callback: function() { checkout.freeUpsell(true, "no_seats_shared") }
                                }
                            }
                            Line {
                                objectName: "free-order-route"
                                visible: checkout.freeTab.noSeats !== true
                                text: checkout.freeTab.routeText || ""
                            }
                            FreeLocationSelector {
                                readonly property var exits: checkout.freeTab.exits || []
                                key: "free-order-exit"
                                visible: exits.length > 0
                                items: exits.map(function(e) { return {"value": e.cityId, "label": e.label} })
                                countryCodes: {
                                    const out = {}
                                    for (const e of exits) out[String(e.cityId)] = e.country
                                    return out
                                }
                                value: {
                                    for (const e of exits) if (e.selected) return e.cityId
                                    return undefined
                                }
                                label: I18n.t("free_exit_label")
                                callback: checkout.freeTab.submitting ? null : function(id) { checkout.setFreeExit(id) }
                            }
                        }
                    }
                }
                // A free slot of the account takes the location without a payment.
                Rectangle {
                    objectName: checkout.freeSlotOffer.key || "free-slot-offer"
                    visible: !checkout.freeTariff && checkout.freeSlotOffer.key !== undefined
                    Layout.fillWidth: true
                    Layout.bottomMargin: visible ? 12 : 0
                    implicitHeight: visible ? slotColumn.implicitHeight + 32 : 0
                    radius: 16
                    color: "#14ffffff"
                    ColumnLayout {
                        id: slotColumn
                        anchors.fill: parent
                        anchors.margins: 16
                        spacing: 8
                        RowLayout {
                            spacing: 8
                            Text { text: "\u2605"; color: "#FFC94D"; font.pixelSize: 18 }
                            Line {
                                Layout.fillWidth: true
                                text: checkout.freeSlotOffer.title || ""
                                font.pixelSize: 16
                                font.bold: true
                            }
                        }
                        Line {
                            Layout.fillWidth: true
                            text: checkout.freeSlotOffer.body || ""
                            color: Theme.muted
                        }
                        Item {
                            Layout.fillWidth: true
                            implicitHeight: 44
                            PrimaryLoading {
                                anchors.centerIn: parent
                                size: 24
                                visible: checkout.usingFreeSlot
                            }
                            PrimaryTextButton {
                                objectName: checkout.freeSlotOffer.buttonKey || "free-slot-offer-button"
                                anchors.fill: parent
                                visible: !checkout.usingFreeSlot
                                label: checkout.freeSlotOffer.buttonText || ""
                                callback: function() { checkout.useFreeSlot() }
                            }
                        }
                    }
                }
                // The gateway trial: offered inline, then on in the form.
                Rectangle {
                    objectName: checkout.trialCard.key || "purchase-trial-card"
                    visible: checkout.trialCard.key !== undefined
                    Layout.fillWidth: true
                    Layout.bottomMargin: visible ? 12 : 0
                    implicitHeight: visible ? trialColumn.implicitHeight + 32 : 0
                    radius: 16
                    color: "#1A3FA9F5"
                    ColumnLayout {
                        id: trialColumn
                        anchors.fill: parent
                        anchors.margins: 16
                        spacing: 8
                        RowLayout {
                            spacing: 8
                            Text { text: "\u2740"; font.pixelSize: 18 }
                            Line {
                                Layout.fillWidth: true
                                text: checkout.trialCard.title || ""
                                font.bold: true
                                elide: Text.ElideRight
                                maximumLineCount: checkout.trialCard.compact ? 1 : 3
                            }
                            UnderTextButton {
                                objectName: "purchase-trial-card-expand"
                                visible: checkout.trialCard.compact === true
                                label: I18n.t("purchase_trial_card_expand")
                                callback: function() { checkout.expandInlineTrialCard() }
                            }
                        }
                        Line {
                            visible: checkout.trialCard.compact !== true
                            text: checkout.trialCard.body || ""
                            color: Theme.muted
                        }
                        PrimaryTextButton {
                            objectName: "purchase-trial-card-button"
                            visible: checkout.trialCard.compact !== true
                            Layout.fillWidth: true
                            Layout.preferredHeight: 44
                            label: checkout.trialCard.button || ""
                            callback: checkout.busy ? null : function() { checkout.acceptInlineTrial() }
                        }
                        UnderTextButton {
                            objectName: "purchase-trial-card-dismiss"
                            visible: checkout.trialCard.compact !== true
                            Layout.alignment: Qt.AlignHCenter
                            label: I18n.t("trial_welcome_later")
                            callback: function() { checkout.dismissInlineTrialCard() }
                        }
                    }
                }
                Rectangle {
                    objectName: "purchase-trial-on"
                    visible: checkout.trialOnCard.title !== undefined
                    Layout.fillWidth: true
                    Layout.bottomMargin: visible ? 12 : 0
                    implicitHeight: visible ? trialOnColumn.implicitHeight + 32 : 0
                    radius: 16
                    color: "#1A4CAF50"
                    ColumnLayout {
                        id: trialOnColumn
                        anchors.fill: parent
                        anchors.margins: 16
                        spacing: 6
                        Line { text: "\u2713 " + (checkout.trialOnCard.title || ""); font.bold: true }
                        Line { objectName: "purchase-trial-on-today"; text: checkout.trialOnCard.today || "" }
                        Line { text: checkout.trialOnCard.then || ""; color: Theme.muted }
                        Line {
                            objectName: "gateway-trial-quantity"
                            visible: (checkout.trialOnCard.quantity || "") !== ""
                            text: checkout.trialOnCard.quantity || ""
                        }
                        Line { text: checkout.trialOnCard.cancel || ""; color: Theme.muted; font.pixelSize: 12 }
                    }
                }
                // One order takes the trial or the code: the user picks.
                ColumnLayout {
                    objectName: "promo-trial-choice"
                    visible: checkout.promoTrialChoice.title !== undefined
                    Layout.fillWidth: true
                    Layout.bottomMargin: visible ? 12 : 0
                    spacing: 6
                    Line { text: checkout.promoTrialChoice.title || ""; font.bold: true }
                    Repeater {
                        model: checkout.promoTrialChoice.title !== undefined
                               ? [{ key: "promo-choice-trial", trial: true, o: checkout.promoTrialChoice.trial },
                                  { key: "promo-choice-discount", trial: false, o: checkout.promoTrialChoice.discount }]
                               : []
                        delegate: Rectangle {
                            required property var modelData
                            objectName: modelData.key
                            Layout.fillWidth: true
                            implicitHeight: optionColumn.implicitHeight + 20
                            radius: 12
                            color: modelData.o.selected ? "#223FA9F5" : "#0Dffffff"
                            opacity: modelData.trial || modelData.o.enabled ? 1 : 0.55
                            Behavior on color { ColorAnimation { duration: 150 } }
                            ColumnLayout {
                                id: optionColumn
                                anchors.fill: parent
                                anchors.margins: 10
                                spacing: 2
                                Line { text: (modelData.o.selected ? "\u25C9 " : "\u25CB ") + modelData.o.title; font.bold: true }
                                Line { text: modelData.o.body; color: Theme.muted; font.pixelSize: 13 }
                                // Codes that fit this order, after the typed one failed here.
                                ColumnLayout {
                                    objectName: "promo-choice-suggested"
                                    visible: !modelData.trial && (modelData.o.chips || []).length > 0
                                    Layout.fillWidth: true
                                    spacing: 6
                                    Repeater {
                                        model: modelData.trial ? [] : (modelData.o.chips || [])
                                        delegate: TvFocusRing {
                                            id: chipRing
                                            required property var modelData
                                            Layout.fillWidth: true
                                            implicitHeight: 42
                                            radius: 21
                                            KitButton {
                                                objectName: chipRing.modelData.key
                                                anchors.fill: parent
                                                Accessible.name: chipRing.modelData.label
                                                callback: checkout.busy || checkout.promoFieldBusy ? null
                                                          : function() { checkout.applyPromoSuggestion(chipRing.modelData.code) }
                                                background: Rectangle {
                                                    radius: 21
                                                    color: "transparent"
                                                    border.color: Theme.navyBorder
                                                    border.width: 1
                                                }
                                                contentItem: Item {
                                                    Text {
                                                        anchors.fill: parent
                                                        anchors.leftMargin: 14
                                                        anchors.rightMargin: 14
                                                        visible: !checkout.promoFieldBusy
                                                        text: chipRing.modelData.label
                                                        textFormat: Text.PlainText
                                                        color: Theme.white
                                                        font.family: Theme.fontFamily
                                                        font.pixelSize: 14
                                                        elide: Text.ElideRight
                                                        verticalAlignment: Text.AlignVCenter
                                                        horizontalAlignment: Text.AlignHCenter
                                                    }
                                                    KitBusyIndicator {
                                                        anchors.centerIn: parent
                                                        width: 20
                                                        height: 20
                                                        visible: checkout.promoFieldBusy
                                                        running: visible
                                                    }
                                                }
                                            }
                                        }
                                    }
                                }
                                Line {
                                    visible: modelData.trial
                                    text: modelData.o.note || ""
                                    color: Theme.muted
                                    font.pixelSize: 11
                                    opacity: 0.8
                                }
                            }
                            // Beneath the option's column, so that its suggestion chips take their own taps.
                            MouseArea {
                                z: -1
                                anchors.fill: parent
                                enabled: !checkout.busy && (modelData.trial || modelData.o.enabled)
                                onClicked: checkout.choosePromoOrTrial(modelData.trial, false)
                            }
                        }
                    }
                }
                Rectangle {
                    objectName: "promo-replaces-trial"
                    visible: checkout.promoReplacesTrial.title !== undefined
                    Layout.fillWidth: true
                    Layout.bottomMargin: visible ? 12 : 0
                    implicitHeight: visible ? replacesColumn.implicitHeight + 24 : 0
                    radius: 12
                    color: "#0Dffffff"
                    ColumnLayout {
                        id: replacesColumn
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 4
                        Line { text: checkout.promoReplacesTrial.title || ""; font.bold: true }
                        Line { text: checkout.promoReplacesTrial.body || ""; color: Theme.muted }
                        UnderTextButton {
                            objectName: "promo-pay-now"
                            label: checkout.promoReplacesTrial.button || ""
                            callback: checkout.busy ? null : function() { checkout.payNowWithoutTrial("promo_trial_choice", false, true) }
                        }
                    }
                }
                PurchaseModeToggle {
                    Layout.fillWidth: true
                    visible: !checkout.freeTariff && (checkout.modeToggleShown)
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
                    visible: !checkout.freeTariff && (checkout.cryptoOnly)
                    payOnceCallback: checkout.autoRenew && !checkout.busy ? function() { checkout.payOnceWithCrypto() } : null
                }
                Repeater {
                    model: checkout.freeTariff ? [] : checkout.plans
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
                        // Under the selected shared plan: a warning when its seats run short.
                        SharedCapacityHint {
                            Layout.fillWidth: true
                            Layout.topMargin: visible ? 6 : 0
                            pricingId: checkout.sharedTariff && modelData.selected ? modelData.pricingId : ""
                            visible: pricingId !== "" && text.length > 0
                        }
                        Item { implicitHeight: 8 }
                    }
                }

                ColumnLayout {
                    objectName: "one-time-block"
                    Layout.fillWidth: true
                    visible: !checkout.freeTariff && (checkout.oneTimeShown)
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
                    visible: !checkout.freeTariff && (checkout.quantityShown)
                    spacing: 4
                    Line {
                        objectName: "shared-gateway-another"
                        visible: text !== ""
                        Layout.bottomMargin: visible ? 8 : 0
                        text: checkout.sharedGatewayAnotherNote
                        color: "#ffc56b"
                    }
                    SubscriptionQuantitySelector {
                        objectName: "web-subscription-quantity"
                        Layout.fillWidth: true
                        value: checkout.webQuantity
                        minimum: checkout.webMinimumQuantity
                        maximum: checkout.webMaximumQuantity
                        changeCallback: checkout.busy ? null : function(v) { checkout.setWebQuantity(v) }
                    }
                    Line {
                        objectName: "trial-quantity-note"
                        visible: text !== ""
                        Layout.topMargin: visible ? 8 : 0
                        text: checkout.trialQuantityNote
                        color: "#ffc56b"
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
                    visible: !checkout.freeTariff
                    text: I18n.t("checkout_payment_method")
                    font.pixelSize: 17
                    font.weight: 600
                }
                Item { implicitHeight: 8 }
                ReferralBonusPayment {
                    Layout.fillWidth: true
                    visible: !checkout.freeTariff && (checkout.referralShown)
                    balance: checkout.referralBalance
                    total: checkout.referralTotal
                    useBonus: checkout.useReferral
                    busy: checkout.busy
                    changeCallback: function(v) { checkout.setUseReferral(v) }
                }
                CheckoutMethodGrid {
                    objectName: "web-methods"
                    Layout.fillWidth: true
                    visible: !checkout.freeTariff && (checkout.methodsShown)
                    methods: checkout.methods
                    degraded: checkout.degradedMethods
                    selected: checkout.method
                    busy: checkout.busy
                    selectCallback: function(id) { checkout.pickMethod(id) }
                }
                // The theme gives the field's chips and box their light text.
                PromoFieldTheme {
                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    visible: !checkout.freeTariff && (checkout.promoShown)
                    PromoCodeField {
                        objectName: "promo-field"
                        width: parent.width
                        fieldState: checkout.promoField
                    }
                }
                Line {
                    objectName: "promo-note"
                    Layout.topMargin: 12
                    visible: !checkout.freeTariff && (text !== "")
                    text: checkout.promoNote
                    color: Theme.muted
                }
                Item { implicitHeight: 20 }
            }
        }

        // The free order buys nothing: its bar connects.
        CheckoutActionBar {
            objectName: "free-action-bar"
            Layout.fillWidth: true
            visible: checkout.freeTariff
            summary: checkout.freeTab.summary || ""
            amount: I18n.t("free_no_payment")
            action: Component {
                Item {
                    implicitHeight: 56
                    PrimaryLoading {
                        anchors.centerIn: parent
                        size: 28
                        visible: checkout.freeTab.submitting === true
                    }
                    PrimaryTextButton {
                        objectName: "free-order-submit"
                        anchors.fill: parent
                        visible: checkout.freeTab.submitting !== true
                        label: I18n.t("free_action_connect")
                        callback: function() { checkout.submitFreeOrder(false) }
                    }
                }
            }
            notices: Component {
                ColumnLayout {
                    spacing: 4
                    Text {
                        objectName: "free-order-error"
                        Layout.fillWidth: true
                        visible: (checkout.freeTab.problem || "") !== ""
                        text: checkout.freeTab.problem || ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        color: Theme.redAccent
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                    UnderTextButton {
                        objectName: "free-order-connect-here"
                        Layout.alignment: Qt.AlignHCenter
                        visible: checkout.freeTab.problemReason === "free_session_other_device"
                        label: I18n.t("free_connect_here")
                        callback: function() { checkout.submitFreeOrder(true) }
                    }
                    UnderTextButton {
                        objectName: "free-order-sign-in"
                        Layout.alignment: Qt.AlignHCenter
                        visible: checkout.freeTab.problemReason === "free_sign_in_required"
                        label: I18n.t("login")
                        callback: function() { page.finish(false) }
                    }
                }
            }
        }
        CheckoutActionBar {
            objectName: "web-action-bar"
            Layout.fillWidth: true
            visible: !checkout.freeTariff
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
                UnderTextButton {
                    objectName: "trial-pay-now"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.bottomMargin: 4
                    visible: checkout.trialPayNowShown
                    label: I18n.t("purchase_trial_pay_now")
                    callback: function() { checkout.payNowWithoutTrial("purchase_footer", false, false) }
                }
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
                // The payment address the browser did not take, to copy.
                RowLayout {
                    Layout.fillWidth: true
                    visible: checkout.paymentAddress !== ""
                    spacing: 8
                    TextEdit {
                        objectName: "web-payment-address"
                        Layout.fillWidth: true
                        text: checkout.paymentAddress
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        activeFocusOnPress: false
                        wrapMode: TextEdit.WrapAnywhere
                        color: Theme.white
                        selectionColor: "#4265E8"
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    SecondaryTextButton {
                        objectName: "web-payment-address-copy"
                        label: checkout.paymentAddressCopied ? I18n.t("checkout_address_copied")
                                                             : I18n.t("checkout_copy_address")
                        callback: function() { checkout.copyPaymentAddress() }
                    }
                }
                GatewayUnavailableHint {
                    Layout.alignment: Qt.AlignHCenter
                    visible: checkout.gatewayHintShown
                    methodLabel: checkout.gatewayHintLabel
                    callback: checkout.busy ? null : function() { checkout.openGatewayHint() }
                }
                UnderTextButton {
                    objectName: "web-manage-subscription"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 4
                    visible: checkout.manageSubscriptionShown
                    label: I18n.t("recurring_manage_subscription")
                    callback: checkout.busy ? null : function() { checkout.openRecurringManagement() }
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
    // The form fades into the action bar; taps pass through to the form. The form's
    // column fills the page, so the form's own place is the page's.
    CheckoutScrollFade {
        visible: checkout.view === "form"
        x: form.x
        y: form.y + form.height - height
        width: form.width
        height: 44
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
