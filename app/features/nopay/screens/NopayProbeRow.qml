import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// One probe answer: flag, place, a mark when chosen, and the result.
RowLayout {
    id: line
    property var row: ({ flag: "", label: "", chosen: false, result: "", resultColor: "#8fa6d1", size: 13 })
    spacing: 8
    NpFlag { code: line.row.flag; size: line.row.size + 3 }
    Text {
        Layout.fillWidth: true
        text: line.row.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: line.row.chosen ? Theme.white : Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: line.row.size
        font.bold: line.row.chosen
    }
    KitIcon { visible: line.row.chosen; name: "check_circle"; size: line.row.size + 2; color: "#6FD39B" }
    Text {
        objectName: "nopay-pick-row-result"
        text: line.row.result
        textFormat: Text.PlainText
        color: line.row.resultColor
        font.family: Theme.fontFamily
        font.pixelSize: line.row.size
        font.bold: true
    }
}
