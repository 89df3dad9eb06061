import QtQuick
import Tolvan.Widgets

// One tappable line under a free location; its text comes made.
Rectangle {
    id: strip
    objectName: "free-home-upgrade-strip"
    property string text: ""
    property var tapped: null
    implicitHeight: Math.max(40, line.implicitHeight + 16)
    radius: 12
    color: "#1a78d6a2"
    border.color: "#78d6a2"

    Text {
        id: line
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: strip.text
        textFormat: Text.PlainText
        color: "#78d6a2"
        font.family: Theme.fontFamily
        font.pixelSize: 13
        font.bold: true
    }
    TvFocusable {
        anchors.fill: parent
        radius: 12
        label: strip.text
        callback: strip.tapped
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: if (strip.tapped) strip.tapped()
    }
}
