import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A sheet's header: an icon tile in `color`, the title, an optional
// trailing text (a countdown, say).
RowLayout {
    id: header
    property string icon
    property string title
    property color color: Theme.accentLight
    property string trailing: ""

    spacing: 12
    Rectangle {
        implicitWidth: 40
        implicitHeight: 40
        radius: 12
        color: Qt.rgba(header.color.r, header.color.g, header.color.b, 0.18)
        KitIcon {
            anchors.centerIn: parent
            name: header.icon
            size: 22
            color: header.color
        }
    }
    Text {
        objectName: "nopay-sheet-title"
        Layout.fillWidth: true
        text: header.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 18
        font.bold: true
    }
    Text {
        objectName: "nopay-sheet-trailing"
        visible: header.trailing !== ""
        text: header.trailing
        textFormat: Text.PlainText
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
}
