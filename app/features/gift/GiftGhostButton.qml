import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A full-width text button of the gift pages; without an action it is disabled.
Rectangle {
    id: button
    property string label
    property var action: null
    property color textColor: "#9AB0D6"
    readonly property bool active: typeof action === "function"

    Layout.fillWidth: true
    implicitHeight: 44
    radius: 12
    color: area.pressed ? "#1affffff" : "transparent"
    opacity: active ? 1 : 0.45
    KitTapArea {
        id: area
        anchors.fill: parent
        radius: 12
        label: button.label
        enabled: button.active
        onClicked: button.action()
    }
    Text {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        text: button.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: button.textColor
        font.family: Theme.fontFamily
        font.pixelSize: 14
        font.bold: true
    }
}
