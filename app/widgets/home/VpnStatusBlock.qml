import QtQuick
import Tolvan.Widgets

// The ring design's title and one-line subtitle below the ring; the
// connected time advances each second while on.
Column {
    id: block
    objectName: "vpnStatusBlock"
    property string phase: "off"
    property string country: ""
    readonly property color tone: StatusTexts.phaseColor(phase)
    spacing: 2

    // The clock runs only while the block is shown.
    ConnectStatusLabelState {
        id: clock
        phase: block.visible ? block.phase : "off"
        everySecond: true
    }
    readonly property string title: StatusTexts.blockTitle(phase)
    readonly property string subline: StatusTexts.blockSubline(phase, country, clock.connectedMs)
    Accessible.role: Accessible.StaticText
    Accessible.name: title + ". " + subline

    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        text: block.title
        textFormat: Text.PlainText
        color: block.tone
        font.family: "Raleway"
        font.pixelSize: 20
        font.weight: Font.Bold
        horizontalAlignment: Text.AlignHCenter
    }
    Text {
        objectName: "vpnStatusBlockSubline"
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitWidth, block.parent ? block.parent.width - 32 : implicitWidth)
        text: block.subline
        textFormat: Text.PlainText
        color: "#b4c4e4"
        font.family: "Raleway"
        font.pixelSize: 15
        font.weight: Font.Medium
        elide: Text.ElideRight
        maximumLineCount: 1
        horizontalAlignment: Text.AlignHCenter
    }
}
