import QtQuick
import Tolvan.Widgets

// The labels in one wrapping row with small arrows between them; `direct`
// mutes the first arrow: that way bypasses the tunnel.
Flow {
    id: line
    property var labels: []
    property bool direct: false
    spacing: 6
    Repeater {
        model: line.labels
        delegate: Row {
            required property var modelData
            required property int index
            spacing: 6
            Text {
                visible: index > 0
                text: "\u2192"
                color: index === 1 && line.direct ? "#3A4A6A" : "#6F93FF"
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            Text {
                text: modelData
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
        }
    }
}
