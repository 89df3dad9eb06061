import QtQuick
import Tolvan.Widgets

// The trial's three steps from today to the first charge.
Column {
    id: timeline
    property date firstCharge
    property string price
    property string period
    property real fontSize: 13
    readonly property var steps: {
        I18n.locale  // again when the language changes
        return Kit.trialSteps(firstCharge, price, period)
    }

    width: 320
    Repeater {
        model: timeline.steps
        Row {
            spacing: 12
            width: timeline.width
            Column {
                width: 10
                Rectangle {
                    y: 4
                    width: 10
                    height: 10
                    radius: 5
                    color: modelData.color
                }
                Rectangle {
                    x: 4
                    width: 2
                    height: Math.max(0, stepText.height - 6)
                    visible: index < timeline.steps.length - 1
                    color: "#33ffffff"
                }
            }
            Text {
                id: stepText
                objectName: "trialStep" + index
                width: timeline.width - 22
                bottomPadding: index < timeline.steps.length - 1 ? 10 : 0
                textFormat: Text.StyledText
                text: "<b><font color=\"#ffffff\">" + Kit.escapeHtml(modelData.head) + "</font></b> \u2014 "
                      + Kit.escapeHtml(modelData.body)
                color: "#b8c3da"
                font.family: Theme.fontFamily
                font.pixelSize: timeline.fontSize
                lineHeight: 1.45
                wrapMode: Text.Wrap
            }
        }
    }
}
