import QtQuick
import Tolvan.Widgets

// The caption under the selected location: a free service's own line in the
// page's text colour, any other service's address (or that it has none) dimmed.
Text {
    property string caption: ""
    property bool free: false
    text: caption
    textFormat: Text.PlainText
    color: free ? Theme.white : Theme.muted
    font.family: Theme.fontFamily
    font.pixelSize: 13
}
