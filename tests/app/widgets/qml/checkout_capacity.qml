import QtQuick
import Tolvan.Widgets

// A page that opens the shared-capacity sheet of `capacityState` and shows
// the capacity hint of `hintPricing`.
PrimaryBackground {
    objectName: "hostPage"
    kind: BgType.Simple

    SharedCapacityHint {
        anchors.top: parent.top
        anchors.topMargin: 24
        width: parent.width
        pricingId: hintPricing
    }
    SharedCapacitySheet {
        id: sheet
        dialogState: capacityState
    }
    // Opened once the page is in its window, as a page opens it on a refusal.
    Timer {
        interval: 0
        running: capacityState !== null
        onTriggered: sheet.open()
    }
}
