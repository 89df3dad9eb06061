import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A section of the protocols-and-ports page: a header row (icon, bold title,
// optional tag) above the section's body. Sections stand in a Column with
// spacing between them.
Rectangle {
    id: card
    property string icon
    property string title
    property Component tag: null
    default property alias body: bodyHolder.data

    implicitWidth: 360
    implicitHeight: column.implicitHeight + 32
    radius: 20
    color: Theme.navy
    border.width: 1
    border.color: Theme.navyBorder

    ColumnLayout {
        id: column
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 12
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            KitIcon {
                name: card.icon
                size: 18
                color: Theme.accentLight
            }
            Text {
                Layout.fillWidth: true
                text: card.title
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.bold: true
                elide: Text.ElideRight
            }
            Loader {
                active: card.tag !== null
                visible: active
                sourceComponent: card.tag
            }
        }
        Item {
            id: bodyHolder
            Layout.fillWidth: true
            implicitHeight: childrenRect.height
        }
    }
}
