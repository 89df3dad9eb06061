import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The kit's hover text: the app's dark card and white text rather than the
// Qt style's pale box.
ToolTip {
    id: tip
    delay: 500
    padding: 8
    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    background: Rectangle {
        radius: 8
        color: "#1c2a47"
        border.color: Theme.navyBorder
    }
}
