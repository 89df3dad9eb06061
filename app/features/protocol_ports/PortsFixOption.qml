import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// One answer among the fixes of a conflict, with its radio mark.
Rectangle {
    id: option
    property string icon: ""
    property string title: ""
    property string body: ""
    property bool selected: false
    property var action: null
    PortsTones { id: tones }
    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 20
    radius: 14
    color: selected ? Qt.rgba(0.31, 0.48, 1, 0.18) : tones.page
    border.color: selected ? tones.accent : tones.outline
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        spacing: 10
        Rectangle {
            implicitWidth: 30; implicitHeight: 30; radius: 8; color: tones.surface
            Text { anchors.centerIn: parent; text: option.icon; color: option.selected ? "white" : tones.softAccent }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text { Layout.fillWidth: true; text: option.title; color: "white"; font.family: "Raleway"; font.bold: true; font.pixelSize: 13; wrapMode: Text.Wrap }
            Text { Layout.fillWidth: true; text: option.body; color: tones.softText; font.family: "Raleway"; font.pixelSize: 12; wrapMode: Text.Wrap }
        }
        Rectangle {
            implicitWidth: 18; implicitHeight: 18; radius: 9
            color: option.selected ? tones.accent : "transparent"
            border.color: option.selected ? tones.accent : tones.outline
            border.width: 2
        }
    }
    KitTapArea {
        anchors.fill: parent
        label: option.title
        radius: option.radius
        Accessible.role: Accessible.RadioButton
        Accessible.checkable: true
        Accessible.checked: option.selected
        onClicked: if (option.action) option.action()
    }
    TvFocusRing { anchors.fill: parent; radius: 14 }
}
