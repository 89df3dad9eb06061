import QtQuick
import Tolvan.Widgets

// The logo at a given height, 158 wide for every 211 high.
Image {
    property real logoHeight: 120
    height: logoHeight
    width: logoHeight * 158 / 211
    source: Kit.asset("assets/images/logos/tolvan_logo.png")
    sourceSize: Qt.size(width * 2, height * 2)
    fillMode: Image.Stretch
    smooth: true
}
