import QtQuick
import Tolvan.Widgets

// A location's badge: a pill of small semi-bold text in its tone, filled
// faintly with it or outlined by it, with an optional symbol before the text.
Rectangle {
    id: badge
    property string text: ""
    property string symbol: ""
    property color tone: Theme.white
    property bool filled: true
    // Given less room than its text needs, the text shrinks to fit.
    property bool shrinks: false
    readonly property int padding: 7

    implicitWidth: label.implicitWidth + 2 * padding
    implicitHeight: 20
    radius: height / 2
    color: filled ? Qt.rgba(tone.r, tone.g, tone.b, 0.14) : "transparent"
    border.width: filled ? 0 : 1
    border.color: tone

    Text {
        id: label
        objectName: badge.objectName.length > 0 ? badge.objectName + "-text" : ""
        anchors.centerIn: parent
        width: Math.min(implicitWidth, badge.width - 2 * badge.padding)
        text: (badge.symbol.length > 0 ? badge.symbol + " " : "") + badge.text
        textFormat: Text.PlainText
        color: badge.tone
        font.family: Theme.fontFamily
        font.pixelSize: 11
        font.weight: Font.DemiBold
        fontSizeMode: badge.shrinks ? Text.HorizontalFit : Text.FixedSize
        minimumPixelSize: 8
        horizontalAlignment: Text.AlignHCenter
    }
}
