import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// Activates the free tier instead of buying: the button with the free rate,
// and the free offer's subtitle under it.
ColumnLayout {
    id: entry
    property var activateCallback: null
    // The free tier's limits as a map, or null.
    property var limits: null

    spacing: 8

    TextByIconButton {
        objectName: "checkout-free-activation"
        Layout.fillWidth: true
        label: CheckoutKit.freeEntryLabel(entry.limits)
        callback: entry.activateCallback
        leadingComponent: Text {
            text: "\u2295"
            color: Theme.white
            font.pixelSize: 20
        }
    }
    BodySimpleText {
        objectName: "checkout-free-activation-subtitle"
        Layout.fillWidth: true
        body: CheckoutKit.freeEntrySubtitle(entry.limits)
    }
}
