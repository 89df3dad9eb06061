import QtQuick
import Tolvan.Widgets
import Tolvan.Pages

// The checkout card as the subscription page places it, on the page's colour.
Rectangle {
    id: host
    required property var checkout
    property bool currencyNote: false
    color: Theme.pageBase
    NopayCheckoutCard {
        x: 16
        y: 16
        width: host.width - 32
        checkout: host.checkout
        currencyNote: host.currencyNote
    }
}
