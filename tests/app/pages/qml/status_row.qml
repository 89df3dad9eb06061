import QtQuick
import Tolvan.Widgets

// Hosts the accent design's status line for its screenshots.
Rectangle {
    color: Theme.pageBase
    VpnStatusLocationRow {
        objectName: "statusRow"
        anchors.centerIn: parent
        width: parent.width
    }
}
