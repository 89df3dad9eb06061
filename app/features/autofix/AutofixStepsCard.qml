import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The run's steps, one row each with its glyph, title and probe chips, a
// connector down to the next row.
Rectangle {
    id: card
    property var rows: []
    property bool hideLink: false
    property var model: null
    objectName: "autofix-steps"
    implicitHeight: column.implicitHeight + 28
    radius: 18
    color: "#0f1a30"
    border.width: 1
    border.color: "#1a2b4c"

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 14
        spacing: 0
        Repeater {
            model: card.rows
            Item {
                objectName: modelData.id
                Layout.fillWidth: true
                implicitHeight: rowColumn.implicitHeight + (modelData.last ? 10 : 16)
                AutofixStepGlyph {
                    id: glyph
                    state: modelData.state
                    size: 26
                }
                Rectangle {
                    visible: !modelData.last
                    x: 12
                    y: 26 + 3
                    width: 2
                    height: parent.height - 26 - 6
                    color: modelData.connectorDone ? Qt.alpha("#6fd39b", 0.45) : "#1e2e50"
                    Behavior on color { ColorAnimation { duration: 400 } }
                }
                ColumnLayout {
                    id: rowColumn
                    x: 26 + 12
                    width: parent.width - x
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.minimumHeight: 26
                        spacing: 8
                        Text {
                            Layout.fillWidth: true
                            text: modelData.title
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: modelData.state === "pending" ? "#55688f" : Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            font.weight: modelData.state === "pending" ? Font.Medium : Font.DemiBold
                        }
                        Text {
                            visible: modelData.tag !== ""
                            text: modelData.tag
                            textFormat: Text.PlainText
                            color: modelData.colour
                            font.family: Theme.fontFamily
                            font.pixelSize: 11
                        }
                    }
                    Flow {
                        Layout.fillWidth: true
                        visible: modelData.chips.length > 0
                        spacing: 6
                        Repeater {
                            model: modelData.chips
                            Rectangle {
                                readonly property color tone: modelData.ok ? "#6fd39b" : "#f06b6b"
                                width: chipRow.implicitWidth + 16
                                height: 24
                                radius: 20
                                color: Qt.alpha(tone, 0.10)
                                border.width: 1
                                border.color: Qt.alpha(tone, 0.30)
                                Row {
                                    id: chipRow
                                    anchors.centerIn: parent
                                    spacing: 4
                                    Text {
                                        text: modelData.label
                                        textFormat: Text.PlainText
                                        color: "#d7e2f5"
                                        font.family: Theme.fontFamily
                                        font.pixelSize: 12
                                        font.weight: Font.DemiBold
                                    }
                                    Text {
                                        text: modelData.ok ? "\u2713" : "\u2715"
                                        color: parent.parent.tone
                                        font.pixelSize: 12
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
        Text {
            objectName: "autofix-steps-hide"
            visible: card.hideLink
            Layout.alignment: Qt.AlignRight
            text: I18n.t("autofix_steps_hide")
            textFormat: Text.PlainText
            color: "#597cff"
            font.family: Theme.fontFamily
            font.pixelSize: 13
            MouseArea { anchors.fill: parent; onClicked: card.model.act("hideSteps", 0) }
        }
    }
}
