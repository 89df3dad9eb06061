import QtQuick
import Tolvan.Widgets

// The title of an app bar: white, size 14, centred.
Text {
    property string name
    text: name
    textFormat: Text.PlainText
    color: Theme.white
    font.family: Theme.fontFamily
    font.pixelSize: 14
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    elide: Text.ElideRight
}
