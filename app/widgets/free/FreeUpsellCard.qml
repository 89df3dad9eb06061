import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The paid plans offered on the free page: the badge line, the title and the actions.
Rectangle {
    id: card
    objectName: "free-upsell-card"
    property var view: ({})
    property var handler: null
    implicitHeight: column.implicitHeight + 32
    radius: 16
    color: "#131E3A"
    border.color: "#1C2E4E"
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10
        Text { Layout.fillWidth: true; objectName: "free-upsell-badge"; text: card.view.badge || ""; color: "#7FD8C8"; font.family: Theme.fontFamily; font.pixelSize: 12; wrapMode: Text.Wrap }
        Text { Layout.fillWidth: true; objectName: "free-upsell"; text: card.view.title || ""; color: Theme.white; font.family: Theme.fontFamily; font.pixelSize: 16; font.bold: true; wrapMode: Text.Wrap }
        Text { Layout.fillWidth: true; text: card.view.text || ""; color: "#C8D3E6"; font.family: Theme.fontFamily; font.pixelSize: 13; wrapMode: Text.Wrap }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: card.view.actions || []
                delegate: FreeOutlineAction {
                    required property var modelData
                    objectName: modelData.key
                    label: modelData.label
                    filled: modelData.primary
                    callback: function() { if (card.handler) card.handler(modelData.key) }
                }
            }
        }
    }
}
