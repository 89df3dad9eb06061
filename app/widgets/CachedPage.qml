import QtQuick

// A page that can keep everything it draws in one cached texture. Qt Quick
// redraws the whole window on each frame, and a software GL shades every
// item's pixels anew each time; while `cacheStill` is on, the page's items
// (its children) are drawn once into a texture, redrawn only when something
// in them changes, and the frame composites that texture and `liftedItems`,
// which holds what the page moves out of the texture to change on its own.
Rectangle {
    id: page
    default property alias content: still.data
    // Only worth it on a GL: Qt Quick's software renderer repaints only what changed.
    property bool cacheWorthIt: GraphicsInfo.api !== GraphicsInfo.Software
                                         && GraphicsInfo.api !== GraphicsInfo.Unknown
    property bool cacheStill: false
    readonly property alias liftedItems: lifted

    Item {
        id: still
        objectName: "cachedPageStill"
        width: page.width
        height: page.height
        layer.enabled: page.cacheStill
    }
    Item {
        id: lifted
        objectName: "cachedPageLifted"
        width: page.width
        height: page.height
    }
}
