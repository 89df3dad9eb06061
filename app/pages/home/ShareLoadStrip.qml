import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The compact load of a shared VPN on home ({now, peak, guests, measured,
// text, color, segments, peakX, peakColor}); a tap opens its settings,
// where the full card is.
Rectangle {
    id: strip
    objectName: "share-load-strip"
    property var load: ({})
    property var tap: null
    readonly property color tint: load.color !== undefined ? load.color : "#789BDD"
    readonly property real barHeight: 5

    implicitWidth: 300
    implicitHeight: column.implicitHeight + 16
    radius: 14
    color: Qt.alpha(tint, 0.09)
    border.width: 1
    border.color: Qt.alpha(tint, 0.35)

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 8
        spacing: 4
        RowLayout {
            Layout.fillWidth: true
            Rectangle { width: 8; height: 8; radius: 4; color: strip.tint }
            Text {
                objectName: "share-load-strip-text"
                Layout.fillWidth: true
                text: strip.load.text || ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: strip.tint
                font.family: Theme.fontFamily
                font.pixelSize: 13
                font.bold: true
            }
            Text { text: "›"; color: Qt.alpha(strip.tint, 0.8); font.pixelSize: 16 }
        }
        Item {
            id: bar
            visible: strip.load.measured === true
            Layout.fillWidth: true
            implicitHeight: strip.barHeight + 8
            Row {
                y: 4
                Repeater {
                    model: strip.load.segments || []
                    delegate: Rectangle {
                        required property var modelData
                        required property int index
                        width: bar.width * modelData
                        height: strip.barHeight
                        color: Qt.alpha(index === 0 ? "#6FD39B" : index === 1 ? "#F2C94C" : "#F06B6B", 0.2)
                    }
                }
            }
            Rectangle {
                y: 4
                width: Math.min(bar.width, Math.max(strip.barHeight,
                                                    bar.width * Math.max(0, Math.min(100, strip.load.now || 0)) / 100))
                height: strip.barHeight
                radius: strip.barHeight
                color: strip.tint
            }
            Rectangle {
                visible: (strip.load.peakX || -1) >= 0
                x: Math.max(0, Math.min(bar.width - 2, bar.width * strip.load.peakX - 1))
                width: 2
                height: strip.barHeight + 8
                radius: 1
                color: strip.load.peakColor || "transparent"
            }
        }
    }
    TapHandler { onTapped: if (strip.tap) strip.tap() }
}
