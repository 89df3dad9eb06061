import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// One benefit line: its 18 by 18 icon, then the text, top-aligned.
RowLayout {
    id: benefit
    property string text
    property string icon

    objectName: "premium-benefit"
    spacing: 8

    Image {
        Layout.alignment: Qt.AlignTop
        Layout.preferredWidth: 18
        Layout.preferredHeight: 18
        source: benefit.icon.length > 0 ? Kit.asset(benefit.icon) : ""
        sourceSize: Qt.size(18, 18)
        fillMode: Image.PreserveAspectFit
    }
    Text {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        text: benefit.text
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
}
