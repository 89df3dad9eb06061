import QtQuick
import Tolvan.Widgets

// The piece of the page background that lies under the bar, so that the bar
// looks seamless at rest; a plain colour when given one, and the base
// colour outside a PrimaryBackground or before it is laid out.
Item {
    id: slice
    objectName: "tolvanBarSlice"
    property var backdropColor: undefined

    readonly property bool hasColor: backdropColor !== undefined && backdropColor !== null
    readonly property Item background: PrimaryBackgroundScope.background
    readonly property bool copiesBackground: !hasColor && background !== null && PrimaryBackgroundScope.laidOut
    clip: true

    Rectangle {
        objectName: "tolvanBarSliceFill"
        anchors.fill: parent
        visible: !slice.copiesBackground
        color: slice.hasColor ? slice.backdropColor : Theme.pageBase
    }
    BackgroundImage {
        objectName: "tolvanBarSliceImage"
        visible: slice.copiesBackground
        x: -slice.PrimaryBackgroundScope.offset.x
        y: -slice.PrimaryBackgroundScope.offset.y + (boxHeight - height) / 2
        boxWidth: slice.background ? slice.background.width : 0
        boxHeight: slice.background ? slice.background.height : 0
        source: slice.copiesBackground ? slice.background.imageSource : ""
    }
}
