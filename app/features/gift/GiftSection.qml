import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A full-width bordered panel of the gift pages, with an optional bold title
// above what it holds.
Rectangle {
    id: section
    property string title: ""
    property real padding: 16
    default property alias content: body.data

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 2 * padding
    radius: 16
    color: "#13233F"
    border.width: 1
    border.color: "#24304A"

    // A positioner: the section's height follows its parts' current heights.
    Column {
        id: column
        x: section.padding
        y: section.padding
        width: section.width - 2 * section.padding
        spacing: 12
        Text {
            visible: section.title !== ""
            width: column.width
            text: section.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
        }
        ColumnLayout {
            id: body
            width: column.width
            spacing: 10
        }
    }
}
