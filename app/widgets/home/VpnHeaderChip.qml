import QtQuick
import Tolvan.Widgets

// The header design's chip under the app bar: a shield (a spinner while busy) and the status.
Rectangle {
    id: chip
    objectName: "vpnHeaderChip"
    property string phase: "off"
    readonly property color tone: StatusTexts.phaseColor(phase)
    readonly property bool busy: phase === "connecting" || phase === "disconnecting"
    readonly property string text: StatusTexts.phaseText(phase)
    implicitHeight: 30
    implicitWidth: row.implicitWidth + 24
    radius: height / 2
    color: "#0e192d"
    border.color: Qt.rgba(tone.r, tone.g, tone.b, 0.5)
    Behavior on implicitWidth { NumberAnimation { duration: 250 } }
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 7
        Loader {
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: chip.busy ? spinner : shield
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: chip.text
            textFormat: Text.PlainText
            color: chip.tone
            font.family: "Raleway"
            font.pixelSize: 14
            font.weight: Font.DemiBold
            maximumLineCount: 1
        }
    }
    Component { id: spinner; StatusSpinner { color: chip.tone } }
    Component {
        id: shield
        ShieldGlyph { size: 17; color: chip.tone; filled: chip.phase === "on" }
    }
}
