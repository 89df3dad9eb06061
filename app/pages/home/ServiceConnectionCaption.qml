import QtQuick
import Tolvan.Widgets

// The caption under the selected location: a free service's own line in the
// page's text colour, its ended or paused state in the warning colour, any
// other service's address (or that it has none) dimmed. A long line wraps
// within `maxWidth`.
Item {
    id: root
    property string caption: ""
    property bool free: false
    // "free", "warning" or "dim"
    property string tone: free ? "free" : "dim"
    // The name a free service's blocked caption is found by.
    property string key: ""
    property real maxWidth: 360
    readonly property alias text: label.text
    readonly property alias color: label.color
    width: Math.min(label.implicitWidth, maxWidth)
    height: label.height
    implicitWidth: width
    implicitHeight: height

    Text {
        id: label
        objectName: root.key
        width: root.width
        text: root.caption
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: root.tone === "warning" ? "#ffbaaa" : root.tone === "free" ? Theme.white : Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
}
