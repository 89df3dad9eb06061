import QtQuick

// A background image scaled to the box's width and centred vertically
// (images that fail to load leave the base colour).
Image {
    property real boxWidth
    property real boxHeight
    width: boxWidth
    height: implicitWidth > 0 ? boxWidth * implicitHeight / implicitWidth : 0
    y: (boxHeight - height) / 2
    fillMode: Image.Stretch
    smooth: true
}
