import QtQuick
import Tolvan.Widgets

// The gateway hint under a method whose label needs escaping; `taps` counts
// its reopenings.
PrimaryBackground {
    id: page
    objectName: "hostPage"
    kind: BgType.Simple
    property int taps: 0

    GatewayUnavailableHint {
        anchors.centerIn: parent
        width: parent.width - 32
        methodLabel: "A <b> card"
        callback: function() { page.taps += 1 }
    }
}
