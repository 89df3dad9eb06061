import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The change-location page: hints, the free entry, the plan card, the
// location picker, the main button, and the error line under it.
Rectangle {
    id: page
    objectName: "changeLocationPage"
    color: Theme.pageBase

    property var accountScope: undefined
    property string serviceId: ""
    property bool offerFree: false
    property var freeLimits: ({})
    property string freePosition: "hidden"
    property bool initialSharedTab: false
    property var pendingOrder: undefined
    property var isCurrent: undefined
    property string packageId: ""
    property bool slotOnly: false
    property bool useSharedSlot: false
    property bool addSharedSlot: false
    property bool oneTimePurchase: false
    property bool initialUseReferral: false
    property bool continueToOrder: false
    property bool initialFreeTab: false
    property string exitCountry: ""
    property string exitCity: ""
    property int initialTermMonths: 0
    // The gateway trial offer the page was opened for, or false.
    property var trialOffer: false
    property var upsell: undefined
    property var nopaySource: null
    // Starts the best-location search once the packages have loaded.
    property bool startBestLocation: false
    property bool bestLocationStarted: false
    readonly property alias pageState: locationState
    readonly property bool compact: height < 650

    ChangeLocationPageState {
        id: locationState
        accountScope: page.accountScope
        serviceId: page.serviceId
        offerFree: page.offerFree
        freePosition: page.freePosition
        sharedTab: page.initialSharedTab
        pendingOrder: page.pendingOrder
        isCurrent: page.isCurrent
        packageId: page.packageId
        slotOnly: page.slotOnly
        useSharedSlot: page.useSharedSlot
        addSharedSlot: page.addSharedSlot
        oneTimePurchase: page.oneTimePurchase
        initialUseReferral: page.initialUseReferral
        continueToOrder: page.continueToOrder
        initialFreeTab: page.initialFreeTab
        exitCountry: page.exitCountry
        exitCity: page.exitCity
        initialTermMonths: page.initialTermMonths
        trialOffer: page.trialOffer
        upsell: page.upsell
        nopaySource: page.nopaySource
        dialogContext: page
        onCloseRequested: function(result) {
            if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
        }
        Component.onCompleted: start()
        onChanged: page.maybeStartBestLocation()
    }
    function maybeStartBestLocation() {
        if (!startBestLocation || bestLocationStarted || locationState.loading
                || locationState.error.length > 0)
            return
        bestLocationStarted = true
        locationState.openBestLocation()
    }

    // The free tier's activation entry, above or below the picker as the opener places it.
    component FreeRow: FreeActivationEntry {
        property string place
        property var pageState
        objectName: "change-location-free-" + place
        Layout.fillWidth: true
        activateCallback: pageState && !pageState.busy ? function() { pageState.openFree() } : null
    }

    MouseArea {
        anchors.fill: parent
        onClicked: page.forceActiveFocus()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        anchors.bottomMargin: 32
        anchors.topMargin: page.compact ? 8 : 16
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            PrimaryIconButton {
                objectName: "pageBack"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
            }
            Text {
                objectName: "changeLocationTitle"
                Layout.fillWidth: true
                text: I18n.t("choose_location")
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 22
                font.bold: true
                elide: Text.ElideRight
            }
        }
        // Until the list arrives a tall screen shows what the page is about.
        Image {
            objectName: "changeLocationPicture"
            visible: !page.compact && !locationState.hasCountries
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 92
            Layout.preferredHeight: 92
            sourceSize: Qt.size(92, 92)
            fillMode: Image.PreserveAspectFit
            source: Kit.asset("assets/images/buttons/server_settings/connectivity.svg")
        }
        Text {
            objectName: locationState.hintControlKey
            visible: locationState.hint.length > 0
            Layout.fillWidth: true
            text: locationState.hint
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.muted
            font.family: Theme.fontFamily
        }
        FreeRow { place: "top"; pageState: locationState; limits: page.freeLimits; visible: locationState.freeRow === place }
        RowLayout {
            objectName: "changeLocationWait"
            visible: locationState.loading
            Layout.alignment: Qt.AlignHCenter
            PrimaryLoading {}
            Text {
                text: I18n.t("please_wait_for_the_connection_data")
                color: Theme.muted
                font.family: Theme.fontFamily
            }
        }
        OrderPlanCard {
            visible: locationState.planning
            Layout.fillWidth: true
            plan: locationState.planCard
            pageState: locationState
        }
        LocationPicker {
            objectName: "location-picker"
            visible: locationState.hasCountries
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.maximumWidth: 640
            Layout.alignment: Qt.AlignHCenter
            pickerState: locationState.picker
        }
        Item { visible: !locationState.hasCountries; Layout.fillHeight: true }
        FreeRow { place: "bottom"; pageState: locationState; limits: page.freeLimits; visible: locationState.freeRow === place }
        PrimaryTextButton {
            objectName: "change-location-retry"
            visible: locationState.retryShown
            Layout.fillWidth: true
            label: I18n.t("get_packages")
            callback: function() { locationState.loadPackages() }
        }
        PrimaryTextButton {
            objectName: "change-location-main"
            visible: locationState.buttonShown
            Layout.fillWidth: true
            label: locationState.buttonText
            callback: function() { locationState.mainAction() }
        }
        PrimaryLoading {
            objectName: "change-location-busy"
            visible: locationState.busy
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            objectName: "changeLocationError"
            Layout.fillWidth: true
            visible: locationState.error.length > 0
            text: locationState.error
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            color: "#ff8a80"
            font.family: Theme.fontFamily
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
    }
}
