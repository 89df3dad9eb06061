import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// Stands for the subscription page: shows the order it was handed and
// closes with the answer the user picks.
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

    // The order it was handed goes to the log as well.
    Component.onCompleted: {
        console.log("[SUBSCRIPTION] shown package=" + packageId + " city=" + cityId + " quantity=" + quantity)
        console.log("[SUBSCRIPTION] order term=" + termMonths + " shared=" + initialSharedTab)
    }

    function finish(result) {
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 10
        Text {
            text: I18n.t("subscription")
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 22
            font.bold: true
        }
        Text {
            objectName: "subscription-order"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            text: "package " + page.packageId + "\ncity " + page.cityId + "\ngroup " + page.groupId
                  + "\nquantity " + page.quantity + "\nterm " + page.termMonths
                  + (page.initialSharedTab ? "\nshared" : "") + "\n" + page.selectedLocationLabel
        }
        Item { Layout.fillHeight: true }
        PrimaryTextButton {
            objectName: "subscription-paid"
            Layout.fillWidth: true
            label: I18n.t("ok")
            callback: function() { page.finish(true) }
        }
        SecondaryTextButton {
            objectName: "subscription-back"
            label: I18n.t("close")
            callback: function() { page.finish(false) }
        }
    }
}
