import QtQuick

// A 36 × 20 switch in the colour: its knob right when on, centred while busy, left when off.
Item {
    id: mini
    property string phase: "off"
    property color color: "white"
    readonly property bool on: phase === "on"
    readonly property bool busy: phase === "connecting" || phase === "disconnecting"
    implicitWidth: 36
    implicitHeight: 20

    Rectangle {
        objectName: "miniSwitchGlow"
        anchors.centerIn: parent
        width: parent.width + 8
        height: parent.height + 8
        radius: height / 2
        color: Qt.rgba(mini.color.r, mini.color.g, mini.color.b, mini.on ? 0.35 * 0.4 : 0)
        Behavior on color { ColorAnimation { duration: 250 } }
    }
    Rectangle {
        anchors.fill: parent
        radius: 10
        color: Qt.rgba(mini.color.r, mini.color.g, mini.color.b, mini.on ? 0.3 : 0.16)
        border.width: 1
        border.color: Qt.rgba(mini.color.r, mini.color.g, mini.color.b, 0.65)
        Behavior on color { ColorAnimation { duration: 250 } }
    }
    Rectangle {
        objectName: "miniSwitchKnob"
        width: 14
        height: 14
        radius: 7
        y: 3
        x: mini.on ? mini.width - 3 - width : mini.busy ? (mini.width - width) / 2 : 3
        color: mini.color
        Behavior on x { NumberAnimation { duration: 250 } }
        Behavior on color { ColorAnimation { duration: 250 } }
    }
}
