import QtQuick
import Tolvan.Widgets

// Wraps a focusable control: its ring shows while the focus is anywhere inside.
Item {
    id: ring
    property real radius: 0
    // Off for controls that wear the ring only in TV mode.
    property bool showRing: true
    default property alias content: holder.data
    readonly property bool focusInside: Kit.contains(ring, Window.activeFocusItem)

    implicitWidth: holder.children.length > 0 ? holder.children[0].implicitWidth : 0
    implicitHeight: holder.children.length > 0 ? holder.children[0].implicitHeight : 0

    Item {
        id: holder
        anchors.fill: parent
    }
    TvFocusDecoration {
        objectName: "tvFocusRingDecoration"
        anchors.fill: parent
        z: 1
        radius: ring.radius
        visible: ring.showRing && ring.focusInside
    }
}
