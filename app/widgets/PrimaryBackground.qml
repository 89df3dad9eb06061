import QtQuick
import Tolvan.Widgets

// The painted background of a whole page: the base colour and the kind's
// image scaled to the page's width. The slices of the page's app bar copy
// the piece of it that lies under them.
Rectangle {
    id: background
    objectName: "primaryBackgroundBox"
    property int kind: BgType.Simple
    // Marks this item as the background scope of everything inside it.
    readonly property int primaryBackgroundKind: kind
    readonly property string imageSource: Kit.backgroundImage(kind)
    readonly property alias image: image
    default property alias content: holder.data

    color: Theme.pageBase
    clip: true

    BackgroundImage {
        id: image
        objectName: "primaryBackgroundImage"
        boxWidth: background.width
        boxHeight: background.height
        source: background.imageSource
    }
    Item {
        id: holder
        anchors.fill: parent
    }
}
