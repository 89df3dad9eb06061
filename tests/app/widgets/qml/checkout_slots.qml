import QtQuick
import Tolvan.Widgets

// The slot list of a one-time order of four, its first slot fixed.
PrimaryBackground {
    id: page
    objectName: "hostPage"
    kind: BgType.Simple

    property var entries: []
    property var taps: []
    property bool withCallbacks: true

    OneTimeSlotLocations {
        anchors.top: parent.top
        anchors.topMargin: 16
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 32
        entries: page.entries
        fixedCount: 1
        pickCallback: page.withCallbacks ? function(i) { page.taps = page.taps.concat(["pick:" + i]) } : null
        removeCallback: page.withCallbacks ? function(i) { page.taps = page.taps.concat(["remove:" + i]) } : null
    }
}
