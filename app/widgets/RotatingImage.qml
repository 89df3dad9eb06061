import QtQuick
import Tolvan.Widgets

// An image inset 32 pixels in its parent, optionally recoloured with `tint`
// (keeping its alpha), turning once every 5 s while `rotate` is set.
Item {
    id: rotating
    property string asset
    property bool rotate: false
    property color tint: "transparent"
    property real progress: 0
    readonly property bool tinted: tint.a > 0
    // The size the image is decoded for: this item's own, or the one it rests
    // at while an animation moves its size (decoded once, scaled on the way).
    // One size, not a width and a height: two would decode it twice.
    property size pictureSize: Qt.size(width, height)

    anchors.fill: parent

    // The turn pauses where it stands while the image stands still: a running
    // clock would keep the window drawing frames that change nothing.
    NumberAnimation on progress {
        from: 0
        to: 1
        duration: 5000
        loops: Animation.Infinite
        running: true
        paused: !rotating.rotate || !Motion.live
    }
    Image {
        objectName: "rotatingImage"
        anchors.fill: parent
        anchors.margins: 32
        source: Kit.assetIfPresent(rotating.asset).length === 0 ? ""
                : rotating.tinted ? Kit.tinted(rotating.asset, rotating.tint) : Kit.asset(rotating.asset)
        sourceSize: Qt.size((rotating.pictureSize.width - 64) * 2, (rotating.pictureSize.height - 64) * 2)
        fillMode: Image.PreserveAspectFit
        smooth: true
        rotation: rotating.rotate ? rotating.progress * 360 : 0
    }
}
