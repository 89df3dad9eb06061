import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The free tier beside the shared and personal plans: a table from 440
// points of width, a stacked form below.
Rectangle {
    id: table
    objectName: "free-compare-panel"
    property var rows: []
    property bool wide: width >= 440
    implicitHeight: column.implicitHeight + 32
    radius: 16
    color: "#0E192D"
    border.color: "#1C2E4E"
    Accessible.role: Accessible.Table
    Accessible.name: I18n.t("free_compare_title")
    component Cell: Text {
        Layout.fillWidth: true
        Layout.preferredWidth: 100
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: "#9AB0D6"
        font.family: Theme.fontFamily
        font.pixelSize: 12
        verticalAlignment: Text.AlignVCenter
    }
    component Head: Cell { color: Theme.white; font.bold: true }
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        Text {
            objectName: "free-compare"
            Layout.fillWidth: true
            text: I18n.t("free_compare_title")
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
        }
        RowLayout {
            Layout.fillWidth: true
            Item { visible: table.wide; Layout.fillWidth: true; Layout.preferredWidth: 110 }
            Head { text: "FREE" }
            Head { text: "SHARED" }
            Head { text: "PERSONAL" }
        }
        // The rows sit in a Column, not straight in the layout: the state hands a
        // fresh list on every change, and Qt 6.4's layouts can still reach a
        // delegate the Repeater dropped, crashing in their next polish.
        Column {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: table.rows
                delegate: ColumnLayout {
                    required property var modelData
                    width: parent ? parent.width : 0
                    spacing: 6
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#1C2E4E" }
                    Head { visible: !table.wide; text: modelData.label }
                    RowLayout {
                        objectName: table.wide ? "free-compare-row-wide" : "free-compare-row-stacked"
                        Layout.fillWidth: true
                        Head { visible: table.wide; Layout.preferredWidth: 110; text: modelData.label }
                        Cell { text: modelData.free }
                        Cell { text: modelData.shared }
                        Cell { text: modelData.personal }
                    }
                }
            }
        }
    }
}
