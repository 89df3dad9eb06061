import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A full-width note tinted with its colour: an icon and the text.
Rectangle {
    id: note
    property string text
    property string icon: "\u24d8"
    property color tint: "#9AB0D6"
    property bool error: false

    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 20
    radius: 12
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: 12
        spacing: 10
        Text {
            Layout.alignment: Qt.AlignTop
            text: note.error ? "\u26a0" : note.icon
            color: note.tint
            font.pixelSize: 16
        }
        Text {
            Layout.fillWidth: true
            text: note.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: note.tint
            font.family: Theme.fontFamily
            font.pixelSize: 14
            lineHeight: 1.3
        }
    }
}
