import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A full-width note tinted with its colour: an icon and the text.
Rectangle {
    id: note
    property string text
    property string icon: "i"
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
        // An "i" (or "!") in a ring: the fonts here have no circled letters.
        Rectangle {
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 1
            implicitWidth: 18
            implicitHeight: 18
            radius: 9
            color: "transparent"
            border.width: 1.5
            border.color: note.tint
            Text {
                anchors.centerIn: parent
                text: note.error ? "!" : note.icon
                color: note.tint
                font.family: Theme.fontFamily
                font.pixelSize: 12
                font.bold: true
            }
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
