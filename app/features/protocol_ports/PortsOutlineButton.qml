import QtQuick
import Tolvan.Widgets
import QtQuick.Layouts

// An outlined button with an icon and a label.
Rectangle {
    id: button
    property string icon: ""
    property string text: ""
    property var action: null
    PortsTones { id: tones }
    implicitWidth: row.implicitWidth + 28
    implicitHeight: 40
    radius: 20
    color: "transparent"
    border.color: tones.outline
    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Text { text: button.icon; color: tones.softAccent; font.pixelSize: 14 }
        Text { text: button.text; color: "white"; font.family: "Raleway"; font.weight: Font.DemiBold; font.pixelSize: 13 }
    }
    KitTapArea {
        anchors.fill: parent
        radius: button.radius
        label: button.text
        onClicked: if (button.action) button.action()
    }
}
