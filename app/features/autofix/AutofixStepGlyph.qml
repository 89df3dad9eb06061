import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// A step's state as a round glyph; a change of state cross-fades.
Item {
    id: glyph
    property string state: "pending"
    property real size: 26
    readonly property var colours: ({
        ok: "#6fd39b", warn: "#f2c94c", fail: "#f06b6b", running: "#597cff",
        pending: "#55688f", skipped: "#55688f"
    })
    readonly property color colour: colours[state] || "#55688f"
    implicitWidth: size
    implicitHeight: size

    Rectangle {
        objectName: "glyph-pending"
        visible: glyph.state === "pending"
        anchors.centerIn: parent
        width: glyph.size * 0.62
        height: width
        radius: width / 2
        color: "transparent"
        border.width: 1.6
        border.color: glyph.colour
    }
    Rectangle {
        objectName: "glyph-running"
        visible: glyph.state === "running"
        anchors.centerIn: parent
        width: glyph.size * 0.86
        height: width
        radius: width / 2
        color: Qt.alpha(glyph.colour, 0.12)
        border.width: 2
        border.color: Qt.alpha(glyph.colour, 0.28)
        KitBusyIndicator {
            anchors.centerIn: parent
            width: parent.width * 0.8
            height: width
            running: parent.visible
        }
    }
    KitIcon {
        objectName: "glyph-" + glyph.state
        visible: glyph.state !== "pending" && glyph.state !== "running"
        anchors.centerIn: parent
        size: glyph.size
        color: glyph.colour
        name: ({ ok: "check_circle", warn: "error_outline", fail: "cancel",
                 skipped: "remove" })[glyph.state] || ""
        Behavior on opacity { NumberAnimation { duration: 260 } }
    }
}
