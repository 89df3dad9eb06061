import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// Every probe answer of one build, each in its own card; the exit's card is highlighted.
ColumnLayout {
    id: all
    objectName: "nopay-pick-all"
    property var sheet
    property string title
    property var rows: []
    spacing: 8
    Text {
        Layout.fillWidth: true
        text: all.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 18
        font.bold: true
    }
    Repeater {
        model: all.rows
        delegate: Rectangle {
            required property var modelData
            objectName: "nopay-pick-all-row"
            Layout.fillWidth: true
            implicitHeight: line.implicitHeight + 20
            radius: 12
            color: "#0E192D"
            border.width: modelData.chosen ? 2 : 1
            border.color: modelData.chosen ? "#6FD39B" : "#1C2E4E"
            NopayProbeRow {
                id: line
                anchors.fill: parent
                anchors.margins: 10
                row: modelData
            }
        }
    }
}
