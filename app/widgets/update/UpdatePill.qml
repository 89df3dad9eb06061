import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The updater's pill: a filled button, its label with an optional icon
// before it. It looks the same with or without an action; without one a
// tap does nothing.
KitButton {
    id: pill
    property string label
    property string glyph: ""
    text: label
    implicitHeight: 32
    leftPadding: 14
    rightPadding: 14
    background: Rectangle {
        radius: height / 2
        color: pill.down ? Theme.mutedBlue : Theme.accentBlue
    }
    contentItem: Row {
        spacing: 6
        KitIcon {
            objectName: "update-pill-icon"
            anchors.verticalCenter: parent.verticalCenter
            visible: pill.glyph !== ""
            name: pill.glyph
            size: 15
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: pill.label
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.weight: Font.DemiBold
        }
    }
}
