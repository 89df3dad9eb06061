import QtQuick
import Tolvan.Widgets
import QtQuick.Layouts

// A section of a ports page: a header with icon, title and tag, then content.
Rectangle {
    id: card
    property string icon: ""
    property string title: ""
    property var tag: null
    default property alias content: body.data
    PortsTones { id: tones }
    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 32
    radius: 18
    color: tones.card
    border.color: tones.outline
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            Text { text: card.icon; color: tones.softAccent; font.pixelSize: 16 }
            Text {
                Layout.fillWidth: true
                text: card.title
                color: "white"
                font.family: "Raleway"
                font.bold: true
                font.pixelSize: 15
                elide: Text.ElideRight
            }
            PortsTag {
                visible: card.tag !== null && card.tag !== undefined
                text: card.tag ? card.tag.text : ""
                tone: card.tag ? card.tag.tone : "muted"
            }
        }
        ColumnLayout { id: body; Layout.fillWidth: true; spacing: 8 }
    }
}
