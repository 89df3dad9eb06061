import QtQuick
import Tolvan.Widgets

// One tappable line under a free location; its text comes made. It stays
// one line high, as home's layout below it counts on: a long text shrinks
// its type first and is cut only past that.
Rectangle {
    id: strip
    objectName: "free-home-upgrade-strip"
    property string text: ""
    property var tapped: null
    implicitHeight: 40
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
        maximumLineCount: 1
        elide: Text.ElideRight
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 10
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
