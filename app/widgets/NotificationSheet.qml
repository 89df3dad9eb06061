import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The frame of every notice sheet: rounded top corners, a thin border that
// clips the content, at most 90 % of the window's height, a drag handle,
// and the content in a scroll view.
Rectangle {
    id: frame
    objectName: "notificationSheet"
    default property alias content: column.data
    property real maxHeight: parent ? parent.height * 0.9 : 600
    property real bottomInset: 0

    height: Math.min(maxHeight, column.implicitHeight + 4 + 20 + bottomInset + 20)
    radius: 24
    color: Theme.dialogBackground
    border.width: 1
    border.color: Theme.outline
    clip: true
    // Only the top corners are rounded: the bottom edge sits on the window's.
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: frame.radius
        color: frame.color
        Rectangle { anchors.left: parent.left; width: 1; height: parent.height; color: frame.border.color }
        Rectangle { anchors.right: parent.right; width: 1; height: parent.height; color: frame.border.color }
    }
    Rectangle {
        objectName: "notificationSheetHandle"
        anchors.top: parent.top
        anchors.topMargin: 8
        anchors.horizontalCenter: parent.horizontalCenter
        width: 44
        height: 4
        radius: 2
        color: Theme.muted
    }
    Flickable {
        id: scroll
        anchors.fill: parent
        anchors.topMargin: 20 + 4
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.bottomMargin: 20 + frame.bottomInset
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: column
            width: scroll.width
            spacing: 0
        }
    }
}
