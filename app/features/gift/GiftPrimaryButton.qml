import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The gift pages' filled button in the primary blue: icon and label on one
// line; without an action it is dimmed, while busy it shows a progress
// circle and takes no tap.
Rectangle {
    id: button
    property string label
    property var action: null
    property string icon: ""
    property bool busy: false
    readonly property bool active: typeof action === "function" && !busy

    Layout.fillWidth: true
    implicitWidth: 280
    implicitHeight: 50
    radius: 14
    color: area.pressed ? "#3553C9" : "#4265E8"
    opacity: typeof action === "function" || busy ? 1 : 0.45

    KitTapArea {
        id: area
        anchors.fill: parent
        radius: 14
        label: button.label
        enabled: button.active
        cursorShape: button.active ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: button.action()
    }
    KitBusyIndicator {
        anchors.centerIn: parent
        visible: button.busy
        running: button.busy
        implicitWidth: 28
        implicitHeight: 28
    }
    RowLayout {
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 24)
        visible: !button.busy
        spacing: 8
        KitIcon { visible: button.icon !== ""; name: button.icon; size: 18 }
        Text {
            Layout.fillWidth: true
            text: button.label
            textFormat: Text.PlainText
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 15
            font.bold: true
        }
    }
}
