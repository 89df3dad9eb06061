import QtQuick
import Tolvan.Widgets

// The load bar of one ShareLoadView: the three zone segments, the fill of
// the load now (never narrower than its height) and the 24-hour peak marker.
Item {
    id: bar
    property var view: null
    property real barHeight: 10
    readonly property var geometry: view ? view.bar(width, barHeight) : ({"fill": 0, "peakX": -1})
    implicitHeight: barHeight + 8

    Row {
        y: 4
        width: parent.width
        height: bar.barHeight
        Repeater {
            model: bar.view ? bar.view.segments : []
            delegate: Rectangle {
                required property var modelData
                required property int index
                width: bar.width * modelData
                height: bar.barHeight
                color: Qt.alpha(index === 0 ? "#6FD39B" : index === 1 ? "#F2C94C" : "#F06B6B", 0.2)
            }
        }
    }
    Rectangle {
        objectName: "share-load-fill"
        y: 4
        width: bar.geometry.fill
        height: bar.barHeight
        radius: bar.barHeight
        color: bar.view ? bar.view.color : "transparent"
    }
    Rectangle {
        objectName: "share-load-peak"
        visible: bar.geometry.peakX >= 0
        x: Math.max(0, bar.geometry.peakX)
        width: 2
        height: bar.barHeight + 8
        radius: 1
        color: bar.geometry.peakColor || "transparent"
    }
}
