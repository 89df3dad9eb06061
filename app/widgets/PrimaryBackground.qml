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

    // The images are opaque: once one covers the box, the base colour under
    // it is never seen, and drawn it would still cost a software GL a
    // full-window pass every frame.
    readonly property bool imageCovers: image.status === Image.Ready && image.width >= width
                                        && image.y <= 0 && image.y + image.height >= height
    color: imageCovers ? "transparent" : Theme.pageBase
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
