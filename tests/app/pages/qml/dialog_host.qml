import QtQuick
import Tolvan.Widgets

// A page to open the cancel-reason dialog over.
Rectangle {
    color: Theme.pageBase
    Text {
        anchors.centerIn: parent
        text: "Recurring subscriptions"
        color: Theme.muted
    }
}
