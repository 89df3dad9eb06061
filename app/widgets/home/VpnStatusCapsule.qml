import QtQuick
import Tolvan.Widgets

// The capsule design's pill above the ring: one status line in the phase colour.
Rectangle {
    id: capsule
    objectName: "vpnStatusCapsule"
    property string phase: "off"
    property string country: ""
    property string address: ""
    readonly property color tone: StatusTexts.phaseColor(phase)
    readonly property bool busy: phase === "connecting" || phase === "disconnecting"
    readonly property string text: StatusTexts.capsuleText(phase, country, address)

    implicitHeight: 36
    implicitWidth: row.implicitWidth + 32
    radius: height / 2
    color: Qt.rgba(tone.r, tone.g, tone.b, 0.14)
    border.color: Qt.rgba(tone.r, tone.g, tone.b, 0.55)
    Behavior on color { ColorAnimation { duration: 250 } }
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8
        Loader {
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: capsule.busy ? spinner : dot
        }
        Text {
            objectName: "vpnStatusCapsuleText"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, Math.max((capsule.parent ? capsule.parent.width : 400) - 80, 40))
            text: capsule.text
            textFormat: Text.PlainText
            color: capsule.tone
            font.family: "Raleway"
            font.pixelSize: 14
            font.weight: Font.DemiBold
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 9
            maximumLineCount: 1
        }
    }
    Component { id: spinner; StatusSpinner { color: capsule.tone } }
    Component { id: dot; StatusDot { color: capsule.tone } }
}
