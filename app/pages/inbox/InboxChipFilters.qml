import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The five filter chips, each with its icon, label and unread count; the
// selected one filled. They wrap onto a second line rather than run off a
// narrow window.
Flow {
    id: chipRow
    property var chips: []
    property var select: null
    spacing: 8
    topPadding: 2
    bottomPadding: 2

    Repeater {
        model: chipRow.chips
        // A tap or a remote's select key picks the chip.
        delegate: TvFocusable {
            id: chip
            required property var modelData
            objectName: "inbox-chip-" + modelData.filter
            height: 40
            width: chipContent.implicitWidth + 24
            radius: 20
            label: modelData.label
            callback: function() {
                if (typeof chipRow.select === "function") chipRow.select(chip.modelData.filter)
            }
            Rectangle {
                anchors.fill: parent
                radius: 20
                color: chip.modelData.selected ? Theme.accentBlue : "transparent"
                border.width: 1
                border.color: chip.modelData.selected ? Theme.accentBlue : Theme.navyBorder
                Behavior on color { ColorAnimation { duration: 150 } }
            }
            Row {
                id: chipContent
                anchors.centerIn: parent
                spacing: 6
                KitIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: chip.modelData.icon
                    size: 16
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: chip.modelData.label
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                    font.bold: chip.modelData.selected
                }
                Rectangle {
                    objectName: "inbox-chip-count-" + chip.modelData.filter
                    anchors.verticalCenter: parent.verticalCenter
                    visible: chip.modelData.count > 0
                    width: Math.max(18, countText.implicitWidth + 8)
                    height: 18
                    radius: 9
                    color: Theme.redAccent
                    Text {
                        id: countText
                        anchors.centerIn: parent
                        text: String(chip.modelData.count)
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                        font.bold: true
                    }
                }
            }
        }
    }
}
