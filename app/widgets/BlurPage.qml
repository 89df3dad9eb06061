import QtQuick
import Tolvan.Widgets

// A short-lived overlay page: the page below blurred and dimmed, the content
// centred above it. It closes by itself after 3 s or at a tap, and only while
// it is still the top page.
Item {
    id: page
    objectName: "blurPage"
    default property alias content: holder.data
    property int closeAfterMs: 3000
    // What lies under it; by default the page below it in its stack.
    property Item below: null

    function closePage() {
        if (page.PageStack.isCurrent) page.PageStack.pop()
    }

    BackdropBlur {
        anchors.fill: parent
        sigma: 5
        sourceItem: page.below
        sourceRect: Qt.rect(0, 0, width, height)
    }
    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.3)
    }
    Item {
        id: holder
        anchors.centerIn: parent
        width: childrenRect.width
        height: childrenRect.height
    }
    TapHandler {
        onTapped: page.closePage()
    }
    Timer {
        interval: page.closeAfterMs
        running: true
        onTriggered: page.closePage()
    }
}
