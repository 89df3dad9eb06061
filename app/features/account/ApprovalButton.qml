import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The approval pages' full-width buttons: filled (52 high) or outlined (48),
// Tab stops wearing the kit's focus ring.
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
        // An outline in the kit's blue carries white text: that blue is too dark to read on the page.
        color: button.outlined && !Qt.colorEqual(button.tint, "#4265E8") ? button.tint : Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 15
        font.bold: true
    }
    KitTapArea {
        anchors.fill: parent
        label: button.label
        radius: button.radius
        onClicked: if (button.callback) button.callback()
    }
}
