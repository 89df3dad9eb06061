import QtQuick
import Tolvan.Widgets

// What the app bar paints behind its contents: transparent-looking at rest,
// frosted glass while the page's content is scrolled under it.
Item {
    id: backdrop
    property var backdropColor: undefined
    property Item scrollTarget: null
    readonly property alias state: barState

    TolvanBarBackdropState {
        id: barState
        flickable: backdrop.scrollTarget
        // The software renderer draws no blur safely (see the state's header).
        blurAvailable: backdrop.GraphicsInfo.api !== GraphicsInfo.Software
    }
    Item {
        anchors.fill: parent
        clip: true
        BackdropBlur {
            objectName: "tolvanBarBlur"
            anchors.fill: parent
            sigma: barState.blurSigma
            sourceItem: backdrop.scrollTarget
            sourceRect: {
                if (!backdrop.scrollTarget || width <= 0) return Qt.rect(0, 0, 0, 0)
                const p = backdrop.scrollTarget.mapFromItem(backdrop, 0, 0)
                return Qt.rect(p.x, p.y, backdrop.width, backdrop.height)
            }
        }
    }
    TolvanBarSlice {
        anchors.fill: parent
        opacity: barState.sliceOpacity
        backdropColor: backdrop.backdropColor
    }
    Rectangle {
        objectName: "tolvan-app-bar-line"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Qt.rgba(1, 1, 1, 0.08)
        opacity: barState.hairlineOpacity
    }
}
