import QtQuick
import Tolvan.Widgets

// A white page title of the given size, centred.
Text {
    property real fontSize: 20
    textFormat: Text.PlainText
    color: Theme.white
    font.family: Theme.fontFamily
    font.pixelSize: fontSize
    font.weight: 600
    horizontalAlignment: Text.AlignHCenter
    wrapMode: Text.Wrap
}
