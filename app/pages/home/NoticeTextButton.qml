import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// A flat text button of a notice, in the notice's colour.
KitButton {
    id: control
    property string label
    property color tint: Theme.accentLight
    property bool outlined: false
    property bool filled: false

    implicitHeight: 34
    implicitWidth: caption.implicitWidth + 24
    contentItem: Text {
        id: caption
        text: control.label
        textFormat: Text.PlainText
        color: control.filled ? Theme.white : control.tint
        font.family: Theme.fontFamily
        font.pixelSize: 13
        font.bold: true
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: height / 2
        color: control.filled ? control.tint : (control.hovered ? "#14ffffff" : "transparent")
        border.width: control.outlined ? 1 : 0
        border.color: control.tint
    }
}
