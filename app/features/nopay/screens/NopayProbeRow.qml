import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// One probe answer: flag, place, a mark when chosen, and the result.
RowLayout {
    id: row
    property var row: ({ flag: "", label: "", chosen: false, result: "", resultColor: "#8fa6d1", size: 13 })
    spacing: 8
    NpFlag { code: row.row.flag; size: row.row.size + 3 }
    Text {
        Layout.fillWidth: true
        text: row.row.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: row.row.chosen ? Theme.white : Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: row.row.size
        font.bold: row.row.chosen
    }
    KitIcon { visible: row.row.chosen; name: "check_circle"; size: row.row.size + 2; color: "#6FD39B" }
    Text {
        objectName: "nopay-pick-row-result"
        text: row.row.result
        textFormat: Text.PlainText
        color: row.row.resultColor
        font.family: Theme.fontFamily
        font.pixelSize: row.row.size
        font.bold: true
    }
}
