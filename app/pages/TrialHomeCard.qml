import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The trial's card in the home card slot: its title and line.
Rectangle {
    id: card
    objectName: "trialHomeCard"
    // {title, text}
    property var model: ({})
    implicitWidth: 340
    implicitHeight: column.implicitHeight + 24
    radius: 16
    color: "#1a2443"
    border.color: "#7b4ee8"
    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: 14
        spacing: 4
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: card.model.title || ""
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 15
            font.bold: true
        }
        Text {
            Layout.fillWidth: true
            visible: text.length > 0
            wrapMode: Text.Wrap
            text: card.model.text || ""
            textFormat: Text.PlainText
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
    }
}
