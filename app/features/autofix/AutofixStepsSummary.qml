import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The folded steps: one glyph per step with a short label; a tap unfolds.
Rectangle {
    id: summary
    property var columns: []
    property var model: null
    objectName: "autofix-steps-summary"
    implicitHeight: column.implicitHeight + 24
    radius: 18
    color: "#0f1a30"
    border.width: 1
    border.color: "#1a2b4c"

    KitTapArea {
        anchors.fill: parent
        label: I18n.t("autofix_steps_details")
        radius: summary.radius
        onClicked: summary.model.act("expandSteps", 0)
    }
    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            Text {
                Layout.fillWidth: true
                text: I18n.t("autofix_steps_done")
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 13
                font.bold: true
            }
            Text {
                text: I18n.t("autofix_steps_details") + " \u25be"
                textFormat: Text.PlainText
                color: "#597cff"
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            Repeater {
                model: summary.columns
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    spacing: 4
                    AutofixStepGlyph { Layout.alignment: Qt.AlignHCenter; state: modelData.state; size: 20 }
                    Text {
                        Layout.fillWidth: true
                        text: modelData.label
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        maximumLineCount: 1
                        fontSizeMode: Text.HorizontalFit
                        minimumPixelSize: 7
                        color: "#8fa6d1"
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                    }
                }
            }
        }
    }
}
