import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// A choice chip of the gift pages; the selected one is filled blue. A
// design's chip leads with the design's gradient dot and badge.
Rectangle {
    id: chip
    property string label
    property bool selected: false
    property var action: null
    property string dot: ""
    property string design: ""
    implicitWidth: row.implicitWidth + 24
    implicitHeight: 36
    radius: 18
    color: selected ? "#334265E8" : "#0E1A30"
    border.width: 1
    border.color: selected ? "#4265E8" : "#24304A"
    KitTapArea {
        anchors.fill: parent
        radius: 18
        label: chip.label
        enabled: typeof chip.action === "function"
        onClicked: chip.action()
    }
    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 6
        GiftBackdrop {
            objectName: chip.objectName + "-dot"
            visible: chip.design !== ""
            design: chip.design
            implicitWidth: 22
            implicitHeight: 22
            radius: 11
            borderWidth: 0
            Text {
                anchors.centerIn: parent
                text: chip.dot
                color: Theme.white
                font.pixelSize: 12
            }
        }
        Text { visible: chip.dot !== "" && chip.design === ""; text: chip.dot; color: Theme.white; font.pixelSize: 13 }
        Text {
            text: chip.label
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.bold: chip.selected
        }
    }
}
