import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The route being bought on one line: each leg with its flag, joined by
// arrows; the label alone without legs. Screen readers hear the label.
Item {
    id: line
    // [{city, country, flag}]
    property var route: []
    property string label
    property real textSize: 14.5
    property real flagSize: 15
    property int alignment: Qt.AlignLeft

    objectName: "purchase-selected-location"
    implicitHeight: Math.max(textSize * 1.4, flagSize)
    clip: true
    Accessible.role: Accessible.StaticText
    Accessible.name: label

    function legName(leg) {
        const few = line.route.length < 4
        if (few && leg.city.length > 0 && leg.city !== leg.country) return leg.country + " \u00b7 " + leg.city
        return leg.city.length > 0 ? leg.city : leg.country
    }

    Text {
        objectName: "purchase-route-label"
        visible: line.route.length === 0
        anchors.fill: parent
        text: line.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        horizontalAlignment: line.alignment === Qt.AlignLeft ? Text.AlignLeft : Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: line.textSize
    }
    Row {
        id: legs
        visible: line.route.length > 0
        anchors.verticalCenter: parent.verticalCenter
        spacing: 5
        Repeater {
            model: line.route
            delegate: Row {
                id: legRow
                required property var modelData
                required property int index
                // The arrow's glyph may come from a taller font: each leg
                // centres on the line rather than hanging from its top.
                anchors.verticalCenter: parent.verticalCenter
                spacing: 5
                Text {
                    visible: legRow.index > 0
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u2192"
                    color: Theme.muted
                    font.pixelSize: line.textSize
                }
                RoundFlag {
                    visible: legRow.modelData.flag.length === 2
                    anchors.verticalCenter: parent.verticalCenter
                    code: legRow.modelData.flag
                    size: line.flagSize
                }
                Text {
                    objectName: "purchase-route-leg-" + legRow.index
                    anchors.verticalCenter: parent.verticalCenter
                    // A leg past the line's end is cut with an ellipsis of
                    // its own, over whatever the line is drawn on.
                    width: Math.min(implicitWidth, Math.max(0, line.width - legRow.x - x))
                    elide: Text.ElideRight
                    text: line.legName(legRow.modelData)
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: line.textSize
                }
            }
        }
    }
}
