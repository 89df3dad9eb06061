import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// One line of a checked list: a green check and the text in bold white.
RowLayout {
    id: line
    property string text
    spacing: 12
    Layout.fillWidth: true
    Layout.bottomMargin: 10
    KitIcon { Layout.alignment: Qt.AlignTop; name: "check_circle"; size: 18; color: "#6FD39B" }
    Text {
        objectName: line.objectName + "-text"
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        text: line.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 15
        font.bold: true
    }
}
