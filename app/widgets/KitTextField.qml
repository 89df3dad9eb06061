import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The kit's single-line input on a dark page or sheet: light text on a
// translucent field (the default style draws a white box with dark text).
TextField {
    id: field
    implicitHeight: 44
    // Named by its hint; a field with a label of its own names itself.
    Accessible.name: placeholderText
    placeholderTextColor: Theme.muted
    color: Theme.white
    font.family: Theme.fontFamily
    font.pixelSize: 14
    leftPadding: 14
    rightPadding: 14
    background: Rectangle {
        radius: 12
        color: "#14ffffff"
        border.width: 1
        border.color: Theme.navyBorder
    }
    // The kit's ring while the keyboard's focus is in the field.
    TvFocusDecoration {
        anchors.fill: parent
        z: 1
        radius: 12
        visible: field.activeFocus
    }
}
