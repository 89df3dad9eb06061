import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The referral programme's explanation: a card that starts collapsed with
// its title and subtitle, and opens on the paragraphs its state built.
Rectangle {
    id: guide
    objectName: "referral-guide"
    // [{text, bold, accent, gap}]
    property var paragraphs: []
    property bool expanded: false

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 32
    radius: 20
    color: "#13233F"
    border.width: 1
    border.color: "#30466B"

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        spacing: 0
        RowLayout {
            id: header
            objectName: "referral-guide-header"
            Layout.fillWidth: true
            spacing: 8
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("referral_guide_title")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.bold: true
                }
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("referral_guide_subtitle")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: "#9AB0D6"
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
            }
            Text {
                text: guide.expanded ? "▴" : "▾"
                color: "#AF8ADF"
                font.pixelSize: 18
            }
        }
        Repeater {
            model: guide.expanded ? guide.paragraphs : []
            delegate: Text {
                required property var modelData
                Layout.fillWidth: true
                Layout.topMargin: modelData.gap
                text: modelData.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: modelData.accent ? "#AF8ADF" : Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 13
                font.bold: modelData.bold
            }
        }
    }
    // The header opens and closes the card.
    MouseArea {
        width: parent.width
        height: header.height + 16
        onClicked: guide.expanded = !guide.expanded
    }
}
