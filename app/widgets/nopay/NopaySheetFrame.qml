import QtQuick
import Tolvan.Widgets

// The trial sheets' frame: a drag handle over the body (`source` with
// `sourceProperties`), in a scroll view when `scrolls`. At most 86 % of the
// screen's height when tall (and at least 60 %), else at most 92 %; the
// body's own height in between.
Item {
    id: frame
    property bool tall: false
    property bool scrolls: true
    property real screenHeight: 800
    property real bottomInset: 0
    property url source
    property var sourceProperties: ({})
    signal draggedDown()

    readonly property Item body: scrolls ? scrolledLoader.item : plainLoader.item
    readonly property real bodyHeight: body ? body.implicitHeight : 0
    readonly property real maxHeight: screenHeight * (tall ? 0.86 : 0.92)
    readonly property real minHeight: tall ? screenHeight * 0.6 : 0
    readonly property real topRoom: 12 + 4 + 18
    readonly property real bottomRoom: 20 + bottomInset

    implicitHeight: Math.max(minHeight, Math.min(maxHeight, topRoom + bodyHeight + bottomRoom))
    clip: true
    Component.onCompleted: (scrolls ? scrolledLoader : plainLoader).setSource(source, sourceProperties)

    // Taller than the frame, so that only its top corners and its top and
    // side borders show.
    Rectangle {
        width: parent.width
        height: parent.height + 48
        radius: 24
        color: Theme.dialogBackground
        border.width: 1
        border.color: Theme.navyBorder
    }
    Rectangle {
        objectName: "nopay-sheet-handle"
        y: 12
        anchors.horizontalCenter: parent.horizontalCenter
        width: 44
        height: 4
        radius: 2
        color: Theme.navyBorder
    }
    // Dragging the handle down by a fifth of its sheet dismisses it.
    MouseArea {
        objectName: "nopay-sheet-drag"
        // A drag, no control: the keyboard closes the sheet with Esc.
        Accessible.ignored: true
        width: parent.width
        height: frame.topRoom
        property real startY: 0
        onPressed: mouse => startY = mouse.y
        onReleased: mouse => { if (mouse.y - startY > Math.max(60, frame.height / 5)) frame.draggedDown() }
    }
    Item {
        id: room
        x: 20
        y: frame.topRoom
        width: frame.width - 40
        height: Math.max(0, frame.height - frame.topRoom - frame.bottomRoom)

        Loader {
            id: plainLoader
            width: room.width
            height: item ? Math.min(room.height, item.implicitHeight) : 0
        }
        Flickable {
            id: scroller
            objectName: frame.scrolls ? "nopay-sheet-scroll" : ""
            visible: frame.scrolls
            anchors.fill: parent
            contentWidth: width
            contentHeight: frame.bodyHeight
            interactive: contentHeight > height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Loader {
                id: scrolledLoader
                width: scroller.width
            }
        }
    }
}
