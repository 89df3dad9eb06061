import QtQuick

// Holds one child and reports its laid-out height after the frame in which
// it changed; a new `onSize` replaces the old one without a report.
Item {
    id: measured
    default property alias content: holder.data
    property var onSize: null
    property real reported: -1
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        width: measured.width
        height: childrenRect.height
        onHeightChanged: measured.schedule()
    }
    Component.onCompleted: schedule()
    function schedule() { Qt.callLater(measured.report) }
    function report() {
        if (holder.height === reported) return
        reported = holder.height
        if (typeof onSize === "function") onSize(holder.height)
    }
}
