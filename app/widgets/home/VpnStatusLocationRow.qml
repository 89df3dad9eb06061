import QtQuick
import Tolvan.Widgets

// The accent design's status line under the location heading: a dot (a
// spinner while busy) and the status, with the address while on.
Row {
    id: row
    objectName: "vpnStatusLocationRow"
    property string phase: "off"
    property string address: ""
    readonly property color tone: StatusTexts.phaseColor(phase)
    readonly property bool busy: phase === "connecting" || phase === "disconnecting"
    readonly property string text: phase === "on" && address.length > 0
                                   ? StatusTexts.phaseText(phase) + " · " + address
                                   : StatusTexts.phaseText(phase)
    spacing: 8
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Loader {
        anchors.verticalCenter: parent.verticalCenter
        sourceComponent: row.busy ? spinner : dot
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: row.text
        textFormat: Text.PlainText
        color: row.tone
        font.family: "Raleway"
        font.pixelSize: 14
        font.weight: Font.DemiBold
        maximumLineCount: 1
    }
    Component { id: spinner; StatusSpinner { color: row.tone } }
    Component { id: dot; StatusDot { color: row.tone } }
}
