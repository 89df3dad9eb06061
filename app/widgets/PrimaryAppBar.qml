import QtQuick
import Tolvan.Widgets

// The home screen's bar: the assistant trigger at the leading side, the
// actions at the far end, a tap anywhere on it calls `callback`.
Item {
    id: bar
    objectName: "primaryAppBar"
    property color backgroundColor: "transparent"
    property Component trigger: null
    property list<Item> actions
    property var callback: null

    implicitWidth: 400
    implicitHeight: SafeArea.top + 56

    TapHandler {
        onTapped: if (typeof bar.callback === "function") bar.callback()
    }
    Rectangle {
        y: bar.SafeArea.top
        width: parent.width
        height: 56
        color: bar.backgroundColor

        Item {
            id: triggerBox
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, parent.width - actionsRow.width - 24)
            height: parent.height
            Loader {
                id: triggerLoader
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: bar.trigger
                // Left-aligned and scaled down to fit what the actions leave.
                readonly property real fit: item && item.implicitWidth > 0
                    ? Math.min(1, triggerBox.width / item.implicitWidth, triggerBox.height / Math.max(1, item.implicitHeight)) : 1
                scale: fit
                transformOrigin: Item.Left
            }
        }
        Row {
            id: actionsRow
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            data: bar.actions
        }
    }
}
