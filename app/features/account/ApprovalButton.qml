import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The approval pages' full-width buttons: filled (52 high) or outlined (48).
Rectangle {
    id: button
    property string label
    property var callback: null
    property bool outlined: false
    property color tint: "#4265E8"
    Layout.fillWidth: true
    implicitHeight: outlined ? 48 : 52
    radius: 14
    color: outlined ? "transparent" : tint
    border.width: outlined ? 1 : 0
    border.color: outlined ? tint : "transparent"
    Text {
        anchors.centerIn: parent
        text: button.label
        color: button.outlined && button.tint !== "#4265E8" ? button.tint : Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 15
        font.bold: true
    }
    MouseArea {
        anchors.fill: parent
        onClicked: if (button.callback) button.callback()
    }
}
