import QtQuick

// A background image scaled to the box's width and centred vertically
// (images that fail to load leave the base colour). It is decoded at the
// drawn width and drawn 1:1 without filtering: a window redraws it whole on
// every frame, and a software GL pays per pixel to filter a larger texture.
Image {
    property real boxWidth
    property real boxHeight
    sourceSize.width: Math.round(boxWidth * Screen.devicePixelRatio)
    width: boxWidth
    height: implicitWidth > 0 ? boxWidth * implicitHeight / implicitWidth : 0
    y: (boxHeight - height) / 2
    fillMode: Image.Stretch
    smooth: false
}
